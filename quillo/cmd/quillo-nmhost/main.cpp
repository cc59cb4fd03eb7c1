// quillo-nmhost: the browser's native-messaging host for the suite's extension.
#include "quillo/cmd/quillo-nmhost/nmhost.h"

int main(int argc, char** argv) { return quillo::cmd::quillo_nmhost::Main(argc, argv); }
