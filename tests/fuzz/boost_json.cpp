// Boost.JSON compiled into the fuzz targets, so that the parser under the decoders is
// instrumented for coverage and the sanitizers like our own code. Its definitions take the place
// of the shared library's.
#include <boost/json/src.hpp>
