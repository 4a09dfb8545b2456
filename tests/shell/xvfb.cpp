#include "xvfb.h"

#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace varno::testing {

Xvfb::Xvfb() {
  platform::SpawnOptions o;
  o.program = "Xvfb";
  // -displayfd: Xvfb picks a free display itself and writes its number on standard output once ready.
  o.args = {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"};
  o.pipe_stderr = false;
  child_.emplace(platform::Child::spawn(o));
  platform::UniqueFd out = child_->take_stdout();
  std::string number;
  for (;;) {
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    char c = 0;
    if (::read(out.get(), &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  if (number.empty()) {
    child_->kill();
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (child_) child_->kill();
}

}  // namespace varno::testing
