// Boost.JSON built into the program itself (its header-only mode), so the
// tool needs no Boost shared library at run time.
#include <boost/json/src.hpp>
