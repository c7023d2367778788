/*
 * Builds the texts that tell which parsing bound was passed, kept out of the templates that raise
 * them.
 */
#include "common/bounded_json.h"

#include "common/visible_text.h"

namespace corvane::bounded_json_detail {

std::string depthText(int maxDepth) { return "nested deeper than " + std::to_string(maxDepth) + " levels"; }

std::string sizeText(std::uint64_t maxBytes) { return "larger than " + byteCapText(maxBytes) + " once parsed"; }

}  // namespace corvane::bounded_json_detail
