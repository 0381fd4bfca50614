// Build check: the service's records and the client's interface compile without the JSON
// library, which only the `_json.h` headers and the endpoint code bring in.
#include "api/api.h"
#include "api/metadata_codec.h"

#ifdef NLOHMANN_JSON_VERSION_MAJOR
#error "a record header includes the JSON library"
#endif
