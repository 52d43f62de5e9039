/* The memory a link takes: N links made (VEK_Link_Create, no port), then,
 * with a file of port names (one a line, such as vek-sim --tcp 0 --count N
 * prints), each link's port opened. Prints the resident set (from
 * /proc/self/statm) at each step and its growth per link; passes or fails
 * nothing.
 *   bench_link_memory N [PORTS_FILE] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vek/vek.h"

static long Resident_Kib(void) {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == NULL) return -1;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    fclose(f);
    return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int main(int argc, char** argv) {
    const int n = argc > 1 ? atoi(argv[1]) : 1000;
    if (n <= 0) return 2;
    VEK_Link** links = calloc((size_t)n, sizeof *links);
    if (links == NULL) return 1;
    const long start = Resident_Kib();
    for (int i = 0; i < n; ++i) {
        links[i] = VEK_Link_Create();
        if (links[i] == NULL) return 1;
    }
    const long made = Resident_Kib();
    printf("%d links made: %ld KiB -> %ld KiB, %.2f KiB a link\n", n, start, made, (double)(made - start) / n);
    if (argc > 2) {
        FILE* ports = fopen(argv[2], "r");
        if (ports == NULL) return 1;
        char line[512];
        int opened = 0;
        for (int i = 0; i < n && fgets(line, sizeof line, ports) != NULL; ++i) {
            line[strcspn(line, "\r\n")] = '\0';
            VEK_Link_Remot_Set_Comm(links[i], line, 9600, 8, 0, 0);
            VEK_Link_Remot_Open_Comm(links[i]);
            if (VEK_Link_Get_Last_Error(links[i]) == 0) ++opened;
        }
        fclose(ports);
        const long open = Resident_Kib();
        printf("%d ports opened: %ld KiB -> %ld KiB, %.2f KiB a link more\n", opened, made, open,
               opened > 0 ? (double)(open - made) / opened : 0.0);
        for (int i = 0; i < n; ++i) VEK_Link_Remot_Close_Comm(links[i]);
    }
    for (int i = 0; i < n; ++i) VEK_Link_Destroy(links[i]);
    free(links);
    return 0;
}
