#pragma once
// Whether a Pinecone reply answers the request it came back to. A reply can
// be well-formed, even genuine, and still be the answer to another request:
// what a cache keyed on the path alone, a replaying proxy or a confused
// server sends. Each check below raises VectorDbException naming the server's
// address (its query redacted) and what the reply answers instead.
//
// Pure functions; any thread.

#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

// "the default namespace" or "namespace "<name>"", for messages.
std::string namespaceLabel(const std::string& ns);

// A vectors/list or vectors/fetch reply names the namespace it answers in
// "namespace"; a reply without one answers the default namespace (the
// service leaves the empty name out). Raises "Pinecone <what> failed: the
// reply of <address> answers the default namespace, where namespace "team"
// was asked" when it is not `ns`.
void requireNamespace(const nlohmann::json& reply, const std::string& ns, const char* what, const std::string& url);

// An index description names its index in "name". Raises "Pinecone describe
// index failed: the reply of <address> describes the index "other", where
// "docs" was asked" (or "names no index") when it is not `name`.
void requireIndexName(const nlohmann::json& description, const std::string& name, const std::string& url);
void requireIndexName(const nlohmann::ordered_json& description, const std::string& name, const std::string& url);

}  // namespace corvane
