// The exported functions, one line each, in the order of vek.h:
//   VEK_FN(result type, name, refusal, (parameters), (arguments))
// Every line gives two exports: the classic VEK_<name>(parameters), on the
// default link, and the handle form VEK_Link_<name>(VEK_Link* link,
// parameters), which returns the refusal for a NULL link. Both call the one
// core vek::api::<name>(Context&, arguments), written by hand in this
// folder. scripts/gen-exports reads this list too and writes vek.def, the
// handle forms' block of vek.h and the reference index from it.
// No include guard: included once per use, with VEK_FN defined by the includer.

VEK_FN(int, Get_Last_Error, 0, (), ())
VEK_FN(int, Remot_Set_Debug_On, 0, (), ())
VEK_FN(int, Remot_Set_Debug_Off, 0, (), ())
VEK_FN(const char*, Error_Message, nullptr, (int code), (code))
VEK_FN(const char*, Version, nullptr, (), ())
VEK_FN(const char*, System_Error_Message, nullptr, (), ())
VEK_FN(void, Set_Message_Handler, , (VEK_Message_Handler fn, void* ctx), (fn, ctx))
VEK_FN(void, Set_Trace_Handler, , (VEK_Trace_Handler fn, void* ctx), (fn, ctx))
VEK_FN(void, Set_Progress_Handler, , (VEK_Progress_Handler fn, void* ctx), (fn, ctx))
VEK_FN(int, Remot_Set_Comm, 0, (const char* port, int baud, int data_bits, int stop_bits, int parity),
       (port, baud, data_bits, stop_bits, parity))
VEK_FN(void, Remot_Open_Comm, , (), ())
VEK_FN(int, Remot_Close_Comm, 0, (), ())
VEK_FN(int, Wait_Time, 0, (unsigned int ms), (ms))
VEK_FN(int, Remot_Online, 0, (), ())
VEK_FN(int, Remot_Offline, 0, (), ())
VEK_FN(int, Get_Data, 0, (const char* code, char* out), (code, out))
VEK_FN(int, Put_Data, 0, (const char* code, const char* data), (code, data))
VEK_FN(int, Set_Flag, 0, (const char* command), (command))
VEK_FN(int, Ram_Test, 0, (), ())
VEK_FN(int, Scan_Data, 0, (char* out), (out))
VEK_FN(int, Get_Amble, 0, (char* first, char* second), (first, second))
VEK_FN(int, Put_Amble, 0, (const char* first, const char* second), (first, second))
VEK_FN(int, Upload, 0, (const char* file), (file))
VEK_FN(int, Get_Field, 0, (char* field), (field))
VEK_FN(int, Upload_Pause, 0, (), ())
VEK_FN(int, Upload_Continue, 0, (), ())
VEK_FN(int, Upload_Terminate, 0, (), ())
VEK_FN(int, Upload_Finish, 0, (), ())
VEK_FN(int, Upload_Resend, 0, (char* field), (field))
VEK_FN(int, Upload_Deletedata, 0, (const char* file), (file))
VEK_FN(int, Upload_File, 0, (const char* file, const char* output_path), (file, output_path))
VEK_FN(int, Upload_Records, 0, (const char* file, VEK_Record_Handler handler, void* ctx), (file, handler, ctx))
VEK_FN(int, Download_Barcode, 0, (), ())
VEK_FN(int, Download_Dataform, 0, (), ())
VEK_FN(int, Download_Variable, 0, (), ())
VEK_FN(int, Download_Constant, 0, (), ())
VEK_FN(int, Download_Procdure, 0, (), ())
VEK_FN(int, Download_Table, 0, (), ())
VEK_FN(int, Download_File, 0, (const char* path), (path))
VEK_FN(int, Download_Openfile, 0, (const char* path), (path))
VEK_FN(int, Download_Checkdata, 0, (), ())
VEK_FN(int, Download_Deletedata, 0, (), ())
VEK_FN(int, Download_Finish, 0, (), ())
VEK_FN(int, Download_Freetask, 0, (const char* path), (path))
VEK_FN(void, Download_Stop, , (), ())
VEK_FN(int, Check_Task, -1, (const char* path, int free_task, VEK_Task_Problem_Handler handler, void* ctx),
       (path, free_task, handler, ctx))
VEK_FN(int, Rs485_Set_Comm, 0, (const char* port, int baud, int data_bits, int stop_bits, int parity),
       (port, baud, data_bits, stop_bits, parity))
VEK_FN(int, Rs485_MDropStart, 0, (), ())
VEK_FN(int, Rs485_CheckID, 0, (char* id), (id))
