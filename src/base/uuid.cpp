#include "base/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace varno {

std::string new_uuid_v4() {
  // One generator per thread: boost's generator is not thread-safe, and seeding is costly.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace varno
