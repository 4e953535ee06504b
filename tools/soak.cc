// soak: the real agent against the stand-in services for a long run, its memory and threads sampled every
// second; prints the figures and whether they stayed flat over the last half (exit status 0), 1 if not.
//
//   build/soak [--seconds N] [--out DIR] [--bin DIR]
//
// --seconds: the run's length (default 3600); --out: where its files go (default /tmp/soak-<pid>; kept);
// --bin: where the agent program is (default: beside this program). See tests/support/soak_run.h.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/soak_run.h"

int main(int argc, char** argv) {
  soak::SoakOptions o;
  o.seconds = 3600;
  std::string bin;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  bin = std::string(self, n > 0 ? static_cast<size_t>(n) : 0);
  bin = bin.substr(0, bin.rfind('/'));
  o.dir = "/tmp/soak-" + std::to_string(getpid());
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 < argc && a == "--seconds") {
      o.seconds = std::atof(argv[++i]);
    } else if (i + 1 < argc && a == "--out") {
      o.dir = argv[++i];
    } else if (i + 1 < argc && a == "--bin") {
      bin = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--out DIR] [--bin DIR]\n", argv[0]);
      return 2;
    }
  }
  if (o.seconds < 30) {
    std::fprintf(stderr, "soak: --seconds must be at least 30\n");
    return 2;
  }
  o.agentBinary = bin + "/agent";
  std::printf("soak: %.0f s against the stand-ins, files in %s\n", o.seconds, o.dir.c_str());
  std::fflush(stdout);
  auto r = soak::RunSoak(o);
  if (!r.ok()) {
    std::fprintf(stderr, "soak: %s\n", r.error().Message().c_str());
    return 2;
  }
  std::printf("%s", r->Text().c_str());
  return r->flat ? 0 : 1;
}
