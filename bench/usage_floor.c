/* The least work fs.usage can do: one statfs and one write of the answer.
 * It measures what starting a process and making those calls costs. */
#include <stdio.h>
#include <sys/statfs.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct statfs st;
  char buf[64];
  int n;
  unsigned long long unit;

  if (argc < 2 || statfs(argv[1], &st) != 0) return 2;
  unit = st.f_frsize ? (unsigned long long)st.f_frsize
                     : (unsigned long long)st.f_bsize;
  n = snprintf(buf, sizeof buf, "{\"freeSize\":%llu,\"fullSize\":%llu}",
               (unsigned long long)st.f_bavail * unit,
               (unsigned long long)st.f_blocks * unit);
  return write(1, buf, (size_t)n) == n ? 0 : 2;
}
