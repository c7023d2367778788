/*
 * Turns a mismatch between the name a reply carries and the name asked for into an exception; a
 * match returns without a result. Both requireIndexName overloads run the same template, while
 * requireNamespace has its own rule because a missing namespace has a meaning there. The server's
 * own strings pass through shownServerText before they enter a message.
 */
#include "ai_adapters/pinecone_reply_checks.h"

#include "ai_adapters/vector_db_adapter.h"
#include "common/visible_text.h"
#include "net/http_transport.h"

namespace corvane {

namespace {

template <class J>
void requireName(const J& description, const std::string& name, const std::string& url) {
  // find gives end() for a value that is not an object too, so such a reply is reported as naming
  // no index.
  const auto it = description.find("name");
  if (it != description.end() && it->is_string() && it->template get_ref<const std::string&>() == name) return;
  throw VectorDbException("Pinecone describe index failed: the reply of " + redactedUrl(url) +
                          (it == description.end() || !it->is_string()
                               ? std::string(" names no index")
                               : " describes the index \"" + shownServerText(it->template get<std::string>(), 200) + "\"") +
                          ", where \"" + oneLineText(name) + "\" was asked");
}

}  // namespace

std::string namespaceLabel(const std::string& ns) {
  return ns.empty() ? std::string("the default namespace") : "namespace \"" + ns + "\"";
}

void requireNamespace(const nlohmann::json& reply, const std::string& ns, const char* what, const std::string& url) {
  const auto it = reply.find("namespace");
  const bool unnamed = it == reply.end() || it->is_null();
  // Asked for "", a reply with no field, null or "" passes. Asked for "team", only the string
  // "team" does; a number fails either way.
  if (unnamed ? ns.empty() : it->is_string() && it->get_ref<const std::string&>() == ns) return;
  // unnamed is tested first because the iterator may be end(), which must not be dereferenced.
  const std::string answered = unnamed            ? std::string("answers the default namespace")
                               : !it->is_string() ? std::string("names no namespace")
                                                  : "answers " + namespaceLabel(shownServerText(it->get<std::string>(), 200));
  throw VectorDbException(std::string("Pinecone ") + what + " failed: the reply of " + redactedUrl(url) + " " + answered +
                          ", where " + namespaceLabel(ns) + " was asked");
}

void requireIndexName(const nlohmann::json& description, const std::string& name, const std::string& url) {
  requireName(description, name, url);
}

void requireIndexName(const nlohmann::ordered_json& description, const std::string& name, const std::string& url) {
  requireName(description, name, url);
}

}  // namespace corvane
