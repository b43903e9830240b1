#include "app/core/OVTermsOfService.h"

#include <nlohmann/json.hpp>

namespace OVTermsOfService {

OVURLRequest request(const std::string& url, const std::string& token) {
  OVURLRequest request;
  request.url = url;
  request.method = "POST";
  request.addValue("application/json", "Content-Type");
  const std::string body = nlohmann::json{{"nonce", token}}.dump();
  request.body = std::vector<uint8_t>(body.begin(), body.end());
  return request;
}

Answer check(const OVHTTPTaskResult& result) {
  if (result.error) return {std::nullopt, "transport error: " + result.error->description};
  const long status = result.response ? result.response->statusCode : 0;
  if (result.data.empty()) {
    if (status == 200) return {std::nullopt, "empty answer"};
    return {std::nullopt, "HTTP status " + std::to_string(status)};
  }
  const nlohmann::json answer = nlohmann::json::parse(result.data.begin(), result.data.end(),
                                                      nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return {std::nullopt, "the answer is not JSON"};
  if (!answer.is_object()) return {std::nullopt, "the answer is not a JSON object"};
  if (const auto results = answer.find("results"); results != answer.end()) {
    if (!results->is_object()) return {std::nullopt, "\"results\" is not an object"};
    const auto terms = results->find("termsOfService");
    if (terms == results->end() || !terms->is_string()) {
      return {std::nullopt, "\"results\" holds no \"termsOfService\" text"};
    }
    return {terms->get<std::string>(), ""};
  }
  if (const auto message = answer.find("errorMsg"); message != answer.end()) {
    const std::string text = message->is_string() ? message->get<std::string>() : message->dump();
    return {std::nullopt, "server error: " + text};
  }
  return {std::nullopt, "the answer holds neither \"results\" nor \"errorMsg\""};
}

}  // namespace OVTermsOfService
