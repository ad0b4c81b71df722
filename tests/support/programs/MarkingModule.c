/* A library that leaves a mark when something loads it: the file named by
   TANDREL_MARKING_MODULE_MARK gets the loading process's id. The tests of the helper point a
   code-loading setting (OpenSSL's configuration) at it. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void markLoad(void) {
    const char* mark = getenv("TANDREL_MARKING_MODULE_MARK");
    if (mark == NULL || *mark == '\0') return;
    const int fd = open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    char line[32];
    const int length = snprintf(line, sizeof line, "%d\n", (int)getpid());
    if (length > 0) (void)!write(fd, line, (size_t)length);
    close(fd);
}
