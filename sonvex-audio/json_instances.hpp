#pragma once
// The two JSON types are compiled once, in json_instances*.cpp: declaring them extern
// keeps every unit that reads or writes JSON from instantiating and optimising its
// own copy of the parser, the serialiser and the value's members.
#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
