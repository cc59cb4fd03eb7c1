// quillo_broken_templates: the quillo server entry over a template set of its own whose start-up
// templates do not parse (broken_templates/), for the whole-program test that such a set stops the
// program. Its embedded set takes the place of the shipped one at link time. Test program only.
#include "quillo/cmd/quillo/run.h"
#include "quillo/internal/servercmd/servercmd.h"

int main(int argc, char** argv) {
  return quillo::cmd::quillo::Main(argc, argv, quillo::internal::servercmd::RunStdioWithBusiness);
}
