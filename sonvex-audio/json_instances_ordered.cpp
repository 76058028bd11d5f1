// nlohmann::ordered_json's members, once for the whole program (see
// json_instances.hpp); a unit of its own, so neither instantiation waits for the other.
#include <nlohmann/json.hpp>

template class nlohmann::basic_json<nlohmann::ordered_map>;
