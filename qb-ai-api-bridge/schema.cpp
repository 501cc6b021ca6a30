#include "qb-ai-api-bridge/schema.h"

namespace qb::api_bridge::schema {

Json object_schema() {
  Json out = Json::object();
  out["type"] = "object";
  out["properties"] = Json::object();
  return out;
}

Json string_schema() {
  Json out = Json::object();
  out["type"] = "string";
  return out;
}

}  // namespace qb::api_bridge::schema
