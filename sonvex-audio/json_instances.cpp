// nlohmann::json's members, once for the whole program (see json_instances.hpp).
#include <nlohmann/json.hpp>

template class nlohmann::basic_json<>;
