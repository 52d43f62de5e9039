#include "protocol/exchange.h"

#include "link/link.h"
#include "link/serial_port.h"

namespace vek {

void Send_Control(std::uint8_t c) { Send_Byte(c); }

bool Sent_Out() { return Flush_Output(); }

// Silence also yields 0, so only Last_Read_Silent tells it from a received zero byte.
std::uint8_t Await_Byte() { return Read_Byte(); }

bool Last_Read_Silent() { return Timed_Out(); }

void Forget_Silence() { Clear_Timeout(); }

std::uint8_t Await_Byte_Within(std::uint32_t max_ms) { return Read_Byte_Bounded(max_ms); }

void Drain_Within(std::uint32_t max_ms) { Drain_Input(max_ms); }

std::uint32_t Configured_Wait_Time() { return Wait_Time_Setting(); }

KeepErrorCode::KeepErrorCode() : code_(Last_Error()) {}
// Set_Last_Error flushes before it stores, so a CR that fails to go out in Rs485_CheckID still
// leaves the -4 of the silence.
KeepErrorCode::~KeepErrorCode() { Set_Last_Error(code_); }

int Store_Port_Settings(const char* name, std::uint32_t baud, int data_bits, int stop_bits, int parity) {
    return Store_Comm_Settings(name, baud, data_bits, stop_bits, parity);
}
bool Port_Is_Held() { return Port_Held(); }
void Open_Port() { Open_Comm_Without_Timeouts(); }
void Close_Port() { Remot_Close_Comm(); }
bool Port_Carries_Parity() { return Device_Carries_Parity(); }
int Apply_Read_Timeouts(std::uint32_t ms) { return Set_Read_Timeouts(ms); }
int Send_Paced(const std::uint8_t* bytes, std::size_t n) { return Write_Paced(bytes, n); }
void Hold_Line(std::uint32_t ms) { Delay_Ms(ms); }

}  // namespace vek
