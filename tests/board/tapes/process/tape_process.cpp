// A process of a replayed tape: it stands where a recorded client process
// stood, with that process's command line, environment and working folder,
// so that kelto finds it in /proc as it found the client. It does nothing
// until it is killed (or its replay ends, which kills it).
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
