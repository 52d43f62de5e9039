/* A program that uses vek as an installed package would: it checks the
 * version it was built against and, given a port, reads the terminal's
 * status there. */
#include <stdio.h>
#include <string.h>

#include <vek/vek.h>

int main(int argc, char** argv) {
    char status[256];
    if (strcmp(VEK_Version(), EXPECTED_VERSION) != 0) {
        fprintf(stderr, "consumer: library %s, expected %s\n", VEK_Version(), EXPECTED_VERSION);
        return 1;
    }
    printf("vek %s\n", VEK_Version());
    if (argc < 2) return 0;
    if (!VEK_Remot_Set_Comm(argv[1], 9600, 8, 0, 0)) goto failed;
    VEK_Remot_Open_Comm();
    if (VEK_Get_Last_Error() != 0 || !VEK_Remot_Online()) goto failed;
    memset(status, 0, sizeof status);
    if (!VEK_Get_Data("RX", status)) goto failed;
    VEK_Remot_Offline();
    VEK_Remot_Close_Comm();
    printf("status: %.17s\n", status);
    return 0;
failed:
    fprintf(stderr, "consumer: %s\n", VEK_Error_Message(VEK_Get_Last_Error()));
    return 1;
}
