/*
 * Writes the three top-level payloads as compact JSON, with keys, their order and null handling
 * taken from the Describe tables.
 */
#include "core/startkit/payloads.h"

namespace qb::startkit {

std::string to_json_text(const StartkitProgressEvent& event) {
  return json::write_record_compact(event);
}

std::string to_json_text(const StartkitCompleteEvent& event) {
  return json::write_record_compact(event);
}

std::string to_json_text(const StartkitManifestView& view) {
  return json::write_record_compact(view);
}

}  // namespace qb::startkit
