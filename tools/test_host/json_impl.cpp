// Boost.JSON, header-only, compiled once for the test host.
#include <boost/json/src.hpp>
