#include "foundation/net/OVProtobufClient.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>

#include "foundation/base/OVEscape.h"
#include "foundation/base/OVProtocolNumbers.h"
#include "foundation/crypto/OVLSecIdentity.h"
#include "foundation/log/OVLog.h"
#include "foundation/net/OVHTTPSession.h"
#include "protocol/command/CommandRoot.h"
#include "protocol/macos/MacosRoot.h"
#include "protocol/runtime/ProtocolBufferException.h"

namespace {

// A message's dump: `heading`, the message's printed form and the end mark, put together in one
// text, since the printed form of a message of thousands of elements takes megabytes.
std::string dumpText(std::string_view heading, const ovpb::Message& message) {
  // Put around the printed form where it lies: it mostly has the room, having grown by doubling.
  std::string dump = message.redactedDescription();
  dump.insert(0, heading);
  dump += "*** END MESSAGE";
  return dump;
}

bool isValidUTF8(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t lead = bytes[i];
    size_t length = 0;
    uint32_t codePoint = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      codePoint = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kSmallest[length] || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// The frames of the calling thread, printed as a list the way the decoding failure shows them.
std::string callStackSymbols() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string text = "(\n";
  for (int i = 0; i < count; ++i) {
    text += "    ";
    text += symbols != nullptr ? symbols[i] : "?";
    text += i + 1 < count ? ",\n" : "\n";
  }
  std::free(symbols);
  return text + ")";
}

const char* classNameOf(const ovpb::MessageClass* messageClass) {
  return messageClass != nullptr ? messageClass->className : "(null)";
}

// At most this much of an unexpected answer reaches a log line or an error description.
constexpr size_t kShownAnswerBytes = 2048;

// `text` cut to kShownAnswerBytes (never inside a UTF-8 sequence), with a note of what was
// left out.
std::string boundedText(std::string_view text) {
  if (text.size() <= kShownAnswerBytes) return std::string(text);
  size_t end = kShownAnswerBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "... (" + std::to_string(text.size() - end) +
         " more bytes)";
}

// An answer's body as the server's text for one log line or error description: bounded, with
// every control character escaped, so that it cannot forge lines or reach a terminal as
// escape sequences.
std::string shownBody(std::span<const uint8_t> body) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  return ovu_escapeControlCharacters(boundedText(text));
}

// `body` decoded as `responseClass`; a check-in answer that carries a command request again
// with the command root's registry. Throws the runtime's exception when it does not decode.
std::shared_ptr<const ovpb::Message> decodeOrThrow(std::span<const uint8_t> body,
                                                   const ovpb::MessageClass& responseClass,
                                                   const ovpb::ExtensionRegistry& registry) {
  std::unique_ptr<ovpb::Builder> builder = responseClass.newBuilder();
  builder->mergeFromData(body, registry);
  std::shared_ptr<const ovpb::Message> message = builder->buildMessage();
  if (&responseClass == &MacOSCheckinResponse::messageClassInfo() &&
      static_cast<const MacOSCheckinResponse&>(*message).hasCommandRequest()) {
    // Freed first: the two parses of a command of thousands of packages are never held together.
    message.reset();
    message = MacOSCheckinResponse::parseFromData(body, CommandRoot::extensionRegistry());
  }
  return message;
}

// The same without logging or throwing: null when the body does not decode.
std::shared_ptr<const ovpb::Message> decodeQuietly(std::span<const uint8_t> body,
                                                   const ovpb::MessageClass& responseClass,
                                                   const ovpb::ExtensionRegistry& registry) {
  try {
    return decodeOrThrow(body, responseClass, registry);
  } catch (const std::exception&) {
    return nullptr;
  }
}

OVError protocolError(long code, std::string description = {}) {
  OVError error;
  ovu_setError(&error, kOVProtocolErrorDomain, code, std::move(description));
  return error;
}

}  // namespace

OVProtobufClient::OVProtobufClient(std::shared_ptr<const OVDevice> deviceInfo,
                                   const OVSettings& settings)
    : OVProtobufClient(std::move(deviceInfo),
                       std::make_shared<OVHTTPSession>(
                           OVHTTPSession::Configuration::defaultConfiguration(settings))) {}

OVProtobufClient::OVProtobufClient(std::shared_ptr<const OVDevice> deviceInfo,
                                   std::shared_ptr<OVTransport> transport)
    : deviceInfo_(std::move(deviceInfo)), session_(std::move(transport)) {
  session_->setClientCertificateChallengeObserver(
      [] { OVLog::log(OVLogLevelDebug, "client certificate challenge"); });
}

OVProtobufClient::~OVProtobufClient() = default;

std::shared_ptr<const DeviceRegistrationRequest_DeviceRegistrationDetail>
OVProtobufClient::deviceRegistrationDetail() const {
  std::lock_guard lock(mutex_);
  if (!deviceRegistrationDetail_ && deviceInfo_) {
    deviceRegistrationDetail_ = registrationDetailOf(*deviceInfo_);
  }
  return deviceRegistrationDetail_;
}

void OVProtobufClient::setDeviceRegistrationDetail(const OVDevice& device) {
  std::shared_ptr<const DeviceRegistrationRequest_DeviceRegistrationDetail> detail =
      registrationDetailOf(device);
  std::lock_guard lock(mutex_);
  deviceRegistrationDetail_ = std::move(detail);
}

std::shared_ptr<const DeviceRegistrationRequest_DeviceRegistrationDetail>
OVProtobufClient::registrationDetailOf(const OVDevice& device) {
  DeviceRegistrationRequest_DeviceRegistrationDetail_Builder builder =
      DeviceRegistrationRequest_DeviceRegistrationDetail::builder();
  builder.setPlatformType(kOVPlatformTypeThisClient);
  builder.setPlatformVersion(device.devicePlatformVersion());
  builder.setDeviceModelName(device.deviceModel());
  if (device.deviceIdentifier()) builder.setRsn(*device.deviceIdentifier());
  if (device.deviceMAC()) builder.setWifiMac(*device.deviceMAC());
  builder.setClientVersion(device.clientFullVersion());
  builder.setClientAppBundleId(device.clientAppBundleId().value_or(""));
  builder.setLocale(device.locale());
  return builder.build();
}

const std::string& OVProtobufClient::userAgent() const {
  std::call_once(userAgentBuilt_, [this] {
    if (deviceInfo_) userAgent_ = deviceInfo_->userAgent();
  });
  return userAgent_;
}

std::shared_ptr<const OVLSecIdentity> OVProtobufClient::identityRef() const {
  std::lock_guard lock(mutex_);
  return identityRef_;
}

void OVProtobufClient::setIdentityRef(std::shared_ptr<const OVLSecIdentity> identity) {
  std::optional<OVTLSClientIdentity> presented;
  if (identity && identity->isConfigured()) {
    // The transport presents the identity's own objects, kept alive by it, rather than a PEM
    // copy of the key that it would decode again.
    OVTLSClientIdentity decoded;
    decoded.certificatePEM = ovu_certificatePEM(identity->certificate());
    decoded.certificate = std::shared_ptr<x509_st>(identity, identity->certificate());
    decoded.privateKey = std::shared_ptr<evp_pkey_st>(identity, identity->privateKey());
    if (!decoded.certificatePEM.empty()) presented = std::move(decoded);
  }
  session_->setClientIdentity(std::move(presented));
  std::lock_guard lock(mutex_);
  identityRef_ = std::move(identity);
}

std::shared_ptr<OVHTTPTask> OVProtobufClient::sessionTask() const {
  std::lock_guard lock(mutex_);
  return sessionTask_;
}

void OVProtobufClient::setSessionTask(std::shared_ptr<OVHTTPTask> task) {
  std::lock_guard lock(mutex_);
  sessionTask_ = std::move(task);
}

std::shared_ptr<OVHTTPTask> OVProtobufClient::sendRequest(const OVURLRequest& request,
                                                          const ovpb::MessageClass* responseClass,
                                                          const ovpb::ExtensionRegistry& registry,
                                                          SuccessCallback success,
                                                          FailureCallback failure) {
  std::call_once(firstRequest_, [this] {
    if (firstRequestPreparation_) firstRequestPreparation_();
  });
  std::weak_ptr<OVProtobufClient> weakSelf = weak_from_this();
  // The transport is called without the mutex (its completion takes it), so the completion may
  // run before the task is stored: then it is not stored at all.
  struct SentTask {
    uint64_t identifier = 0;  // 0 until stored
    bool completed = false;
  };
  auto sent = std::make_shared<SentTask>();  // guarded by mutex_
  auto completion = [self = weakSelf.lock(), weakSelf, sent, responseClass, registry = &registry,
                     success = std::move(success),
                     failure = std::move(failure)](OVHTTPTaskResult result) {
    if (std::shared_ptr<OVProtobufClient> client = weakSelf.lock()) {
      std::lock_guard lock(client->mutex_);
      sent->completed = true;
      if (client->sessionTask_ && client->sessionTask_->taskIdentifier() == sent->identifier) {
        client->sessionTask_.reset();
      }
    }
    judgeAnswer(std::move(result), responseClass, *registry, success, failure);
  };
  std::shared_ptr<OVHTTPTask> task = session_->dataTask(request, std::move(completion));
  std::lock_guard lock(mutex_);
  if (!sent->completed) {
    sent->identifier = task->taskIdentifier();
    sessionTask_ = task;
  }
  return task;
}

void OVProtobufClient::cancel() {
  if (std::shared_ptr<OVHTTPTask> task = sessionTask()) task->cancel();
}

void OVProtobufClient::judgeAnswer(OVHTTPTaskResult result, const ovpb::MessageClass* responseClass,
                                   const ovpb::ExtensionRegistry& registry,
                                   const SuccessCallback& success, const FailureCallback& failure) {
  if (result.error || !result.response) {
    failure(result.error.value_or(
        OVError{kOVTransportErrorDomain, kOVTransportErrorNoResponse, "no response", nullptr}));
    return;
  }
  const OVHTTPURLResponse& response = *result.response;
  const long status = response.statusCode;
  const bool protobufContent = response.contentType() == kOVProtobufContentType;

  if (status <= 399 && !result.data.empty() && responseClass != nullptr && protobufContent) {
    if (std::shared_ptr<const ovpb::Message> message =
            buildResponse(result.data, *responseClass, registry)) {
      success(response, std::move(message));
    } else {
      failure(protocolError(kOVProtocolErrorUndecodable));
    }
    return;
  }
  if (status >= 400) {
    OVError error;
    ovu_setError(&error, kOVHTTPErrorDomain, status,
                 OVHTTPURLResponse::localizedStringForStatusCode(status));
    failure(error);
    return;
  }

  OVLog::log(OVLogLevelProtocol,
             "(<--) Got response code %@ but received empty response (expected message of type "
             "%@).",
             status, classNameOf(responseClass));
  std::string description;
  if (protobufContent) {
    if (responseClass != nullptr) {
      if (auto message = buildResponse(result.data, *responseClass, registry)) {
        description = boundedText(message->redactedDescription());
      }
    }
  } else {
    // The expected message under another content type is still the server's message, secrets
    // included: it is shown in its redacted form, never as text.
    std::optional<std::string> shown;
    if (responseClass != nullptr) {
      if (auto message = decodeQuietly(result.data, *responseClass, registry)) {
        shown = boundedText(message->redactedDescription());
      }
    }
    if (!shown && isValidUTF8(result.data)) shown = shownBody(result.data);
    OVLog::log(OVLogLevelProtocol,
               "(<--) Got response code %@ with non-protobuf body (expected message of type %@). "
               "Response body: %@",
               status, classNameOf(responseClass),
               shown.value_or("<Could not be converted to a string>"));
    if (shown) description = std::move(*shown);
  }
  failure(protocolError(kOVProtocolErrorUnexpectedAnswer, std::move(description)));
}

OVURLRequest OVProtobufClient::buildRequest(const std::string& url, const std::string& userAgent,
                                            const ovpb::Message* message) {
  OVURLRequest request;
  request.url = url;
  request.method = "POST";
  request.addValue(kOVProtobufContentType, "Content-Type");
  request.addValue(kOVProtobufContentType, "Accept");
  request.addValue(userAgent, "User-Agent");
  request.timeoutInterval = kRequestTimeout;
  if (message != nullptr) {
    request.body = message->data();
    dumpRequest(url, *message);
  }
  return request;
}

std::shared_ptr<const ovpb::Message> OVProtobufClient::buildResponse(
    std::span<const uint8_t> body, const ovpb::MessageClass& responseClass,
    const ovpb::ExtensionRegistry& registry) {
  try {
    std::shared_ptr<const ovpb::Message> message = decodeOrThrow(body, responseClass, registry);
    dumpResponse(*message);
    return message;
  } catch (const std::exception& exception) {
    // The call stack keeps its lines; the exception's text, which can quote the answer, is
    // escaped like any other logged argument.
    if (OVLog::shouldLog(OVLogLevelError)) {
      OVLog::pvtLog(OVLogLevelError, "Exception when decoding protobuf: " +
                                         ovu_escapeControlCharacters(exception.what()) + "\n " +
                                         callStackSymbols());
    }
  }
  return nullptr;
}

void OVProtobufClient::dumpRequest(const std::string& url, const ovpb::Message& message) {
  if (!OVLog::shouldLog(OVLogLevelProtocol)) return;
  OVLog::pvtLog(OVLogLevelProtocol,
                dumpText(std::string("(-->) Encoding message of type ") +
                             message.messageClass().className + " to send to " + url + ":\n",
                         message));
}

void OVProtobufClient::dumpResponse(const ovpb::Message& message) {
  if (!OVLog::shouldLog(OVLogLevelProtocol)) return;
  OVLog::pvtLog(OVLogLevelProtocol, dumpText(std::string("(<--) Decoding message of type ") +
                                                 message.messageClass().className + ":\n",
                                             message));
}
