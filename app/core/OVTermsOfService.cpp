/*
 * Builds the JSON POST that asks for the terms and sorts the result of that exchange into one
 * Answer. Sending the request is left to the caller. The check works from the outside in:
 * transport error, empty body, JSON shape, "results", then "errorMsg". The first test that matches
 * decides, and no state is kept between the two calls.
 */
#include "app/core/OVTermsOfService.h"

#include <nlohmann/json.hpp>

namespace OVTermsOfService {

namespace {

Answer failed(Answer::Kind kind, std::string failure, std::string serverMessage = "") {
  Answer answer;
  answer.kind = kind;
  answer.failure = std::move(failure);
  answer.serverMessage = std::move(serverMessage);
  return answer;
}

}  // namespace

OVURLRequest request(const std::string& url, const std::string& token) {
  OVURLRequest request;
  request.url = url;
  request.method = "POST";
  request.addValue("application/json", "Content-Type");
  // The inner pair of a string and a value makes the library build an object rather than an array:
  // token ab gives {"nonce":"ab"}. Quotes in the token are escaped by dump.
  const std::string body = nlohmann::json{{"nonce", token}}.dump();
  request.body = std::vector<uint8_t>(body.begin(), body.end());
  return request;
}

Answer check(const OVHTTPTaskResult& result) {
  if (result.error) {
    return failed(Answer::TransportError, "transport error: " + result.error->description);
  }
  // 0 stands for a result without a response object, so an empty body then reports "HTTP status
  // 0".
  const long status = result.response ? result.response->statusCode : 0;
  if (result.data.empty()) {
    if (status == 200) return failed(Answer::NoTerms, "empty answer");
    return failed(Answer::StatusError, "HTTP status " + std::to_string(status));
  }
  const nlohmann::json answer = nlohmann::json::parse(result.data.begin(), result.data.end(),
                                                      nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return failed(Answer::NoTerms, "the answer is not JSON");
  if (!answer.is_object()) return failed(Answer::NoTerms, "the answer is not a JSON object");
  // "results" is looked at before "errorMsg": an answer with both, whose "results" is malformed,
  // ends as NoTerms and its message is not read.
  if (const auto results = answer.find("results"); results != answer.end()) {
    if (!results->is_object()) return failed(Answer::NoTerms, "\"results\" is not an object");
    const auto terms = results->find("termsOfService");
    if (terms == results->end() || !terms->is_string()) {
      return failed(Answer::NoTerms, "\"results\" holds no \"termsOfService\" text");
    }
    Answer shown;
    shown.kind = Answer::Terms;
    shown.termsHTML = terms->get<std::string>();
    return shown;
  }
  if (const auto message = answer.find("errorMsg"); message != answer.end()) {
    // Calling get<std::string> on a value of another type would throw, so such a value is written
    // out as JSON: null becomes the text null.
    const std::string text = message->is_string() ? message->get<std::string>() : message->dump();
    return failed(Answer::ServerError, "server error: " + text, text);
  }
  return failed(Answer::NoTerms, "the answer holds neither \"results\" nor \"errorMsg\"");
}

}  // namespace OVTermsOfService
