/* The least work fs.disks can do on Linux: read the mount table once, call
 * statfs once per mount point, and write one buffer. It decodes the mount
 * point's escapes, since statfs needs the real path, but writes the other
 * fields as they stand and escapes nothing. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

static char* field(char** p) {
  char *s = *p, *e;
  while (*s == ' ') s++;
  e = s;
  while (*e && *e != ' ' && *e != '\n') e++;
  *p = e;
  return s;
}

int main(void) {
  size_t cap = 1 << 20, len = 0, olen = 0, ocap = 1 << 20;
  char *buf = malloc(cap), *out = malloc(ocap), *line, *next;
  int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  ssize_t n;

  if (fd < 0 || !buf || !out) return 2;
  while ((n = read(fd, buf + len, cap - len - 1)) > 0) {
    len += (size_t)n;
    if (cap - len < 65536) buf = realloc(buf, cap *= 2);
    if (!buf) return 2;
  }
  if (n < 0) return 2;
  buf[len] = 0;
  out[olen++] = '[';
  for (line = buf; *line; line = next) {
    char *p = line, *f[10], path[4096];
    size_t i, k = 0;
    struct statfs st;
    unsigned long long unit = 0, total = 0, avail = 0;

    next = strchr(line, '\n');
    next = next ? next + 1 : line + strlen(line);
    for (i = 0; i < 6; i++) f[i] = field(&p);
    for (f[6] = field(&p); *f[6] != '-'; f[6] = field(&p)) {
    }
    f[7] = field(&p);
    f[8] = field(&p);
    for (i = 0; f[4] + i < line + 4095 && f[4][i] != ' '; i++) {
      if (f[4][i] == '\\' && f[4][i + 1]) {
        path[k++] = (char)((f[4][i + 1] - '0') * 64 + (f[4][i + 2] - '0') * 8 +
                           (f[4][i + 3] - '0'));
        i += 3;
      } else {
        path[k++] = f[4][i];
      }
    }
    path[k] = 0;
    if (statfs(path, &st) == 0) {
      unit = st.f_frsize ? (unsigned long long)st.f_frsize
                         : (unsigned long long)st.f_bsize;
      total = (unsigned long long)st.f_blocks * unit;
      avail = (unsigned long long)st.f_bavail * unit;
    }
    if (ocap - olen < 8192) out = realloc(out, ocap *= 2);
    if (!out) return 2;
    olen += (size_t)snprintf(
        out + olen, ocap - olen,
        "%s{\"device\":\"%.*s\",\"freeSize\":%llu,\"fileSystem\":\"%.*s\","
        "\"fullSize\":%llu,\"mount\":\"%.*s\",\"advancedInfo\":\"%.*s\"}",
        olen > 1 ? "," : "", (int)strcspn(f[8], " \n"), f[8], avail,
        (int)strcspn(f[7], " \n"), f[7], total, (int)strcspn(f[4], " \n"), f[4],
        (int)strcspn(f[5], " \n"), f[5]);
  }
  out[olen++] = ']';
  return write(1, out, olen) == (ssize_t)olen ? 0 : 2;
}
