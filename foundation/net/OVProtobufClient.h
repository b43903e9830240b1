#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"
#include "foundation/base/OVURLRequest.h"
#include "foundation/crypto/OVLSecIdentity.h"
#include "foundation/device/OVDevice.h"
#include "foundation/net/OVHTTPSession.h"
#include "protocol/registration/RegistrationRoot.h"
#include "protocol/runtime/ExtensionRegistry.h"
#include "protocol/runtime/Message.h"

class OVLSecIdentity;

inline constexpr const char* kOVProtobufContentType = "application/x-protobuf";

// The base of every conversation with the management server: one transport (the HTTPS session
// in the programs, a scripted one in tests) presenting the client identity, the device-registration
// detail that enrolment and check-in requests carry, and the protobuf exchange, one POST of one
// message answered by one message that is decoded with the extension registry of the root declaring
// the answer's extensions. Requests and answers are logged at level Protocol in their redacted
// printed form.
//
// Clients are owned through std::shared_ptr: an exchange keeps its client alive until its
// callback has run. Callbacks run on the transport's delegate queue, never on the caller's thread;
// a caller that needs the answer before it goes on waits for the callback (an OVGroup).
class OVProtobufClient : public std::enable_shared_from_this<OVProtobufClient> {
 public:
  using SuccessCallback =
      std::function<void(const OVHTTPURLResponse& response, std::shared_ptr<const ovpb::Message>)>;
  using FailureCallback = std::function<void(const OVError& error)>;

  // Seconds a protobuf exchange may wait to connect, and then for each next byte.
  static constexpr double kRequestTimeout = 30;

  // Takes the device facts for the registration detail and the user agent, and makes an HTTPS
  // session with the CA bundle and answer size cap of `settings`. No identity is presented until
  // setIdentityRef().
  OVProtobufClient(std::shared_ptr<const OVDevice> deviceInfo, const OVSettings& settings);
  // The same on `transport`.
  OVProtobufClient(std::shared_ptr<const OVDevice> deviceInfo,
                   std::shared_ptr<OVTransport> transport);
  virtual ~OVProtobufClient();
  OVProtobufClient(const OVProtobufClient&) = delete;
  OVProtobufClient& operator=(const OVProtobufClient&) = delete;

  // Builds the device-registration detail from `device`: platform type 5 and each fact the
  // device knows; a required fact it lacks is sent as empty text, so the detail always builds.
  void setDeviceRegistrationDetail(const OVDevice& device);

  // Sends `request` and judges the answer: a protobuf answer (status below 400, non-empty body,
  // content type exactly "application/x-protobuf") decoded as `responseClass` with `registry`
  // goes to `success`; everything else goes to `failure` as a transport error, an HTTP error
  // (status 400 and above), protocol error 604 (undecodable) or 605 (no message). Exactly one
  // callback runs, once, on the delegate queue. `registry` must outlive the exchange (the
  // roots' registries live for the whole process). The returned task is also `sessionTask()`.
  std::shared_ptr<OVHTTPTask> sendRequest(const OVURLRequest& request,
                                          const ovpb::MessageClass* responseClass,
                                          const ovpb::ExtensionRegistry& registry,
                                          SuccessCallback success, FailureCallback failure);

  // Runs `preparation` once, just before this client's first request: for work only a client
  // that talks to the server needs.
  void setFirstRequestPreparation(std::function<void()> preparation) {
    firstRequestPreparation_ = std::move(preparation);
  }

  // Cancels the exchange in progress; its failure callback gets the cancellation error.
  void cancel();

  OVTransport& session() { return *session_; }
  // Built from the device facts when first asked for: their serial number costs a keyed hash
  // that a program which exchanges nothing never needs.
  std::shared_ptr<const DeviceRegistrationRequest_DeviceRegistrationDetail>
  deviceRegistrationDetail() const;
  // The device's, built when first asked for: it names the machine's model and version, which a
  // program that exchanges nothing never reads.
  const std::string& userAgent() const;
  const std::shared_ptr<const OVDevice>& deviceInfo() const { return deviceInfo_; }

  // The identity presented when a server asks for a client certificate; null or an identity
  // that is not configured presents none. Set it before the exchanges that need it.
  std::shared_ptr<const OVLSecIdentity> identityRef() const;
  void setIdentityRef(std::shared_ptr<const OVLSecIdentity> identity);

  // The exchange in progress; cleared when its answer has been judged.
  std::shared_ptr<OVHTTPTask> sessionTask() const;
  void setSessionTask(std::shared_ptr<OVHTTPTask> task);

  // A POST of `message` to `url` with the protobuf content type, Accept and User-Agent headers
  // and the 30-second time-out; without a message the request has no body. Logs the request
  // dump first.
  static OVURLRequest buildRequest(const std::string& url, const std::string& userAgent,
                                   const ovpb::Message* message);

  // `body` decoded as `responseClass` with `registry`, or null (logged at level Error) when it
  // does not decode or lacks a required field. A check-in answer that carries a command request
  // is decoded with the command root's registry, so its command extensions come back typed.
  // Logs the response dump of the returned message.
  static std::shared_ptr<const ovpb::Message> buildResponse(
      std::span<const uint8_t> body, const ovpb::MessageClass& responseClass,
      const ovpb::ExtensionRegistry& registry);

  // The protocol dumps, written only when level Protocol is logged; they show secret fields as
  // "<redacted>".
  static void dumpRequest(const std::string& url, const ovpb::Message& message);
  static void dumpResponse(const ovpb::Message& message);

 private:
  static std::shared_ptr<const DeviceRegistrationRequest_DeviceRegistrationDetail>
  registrationDetailOf(const OVDevice& device);
  static void judgeAnswer(OVHTTPTaskResult result, const ovpb::MessageClass* responseClass,
                          const ovpb::ExtensionRegistry& registry, const SuccessCallback& success,
                          const FailureCallback& failure);

  std::shared_ptr<const OVDevice> deviceInfo_;
  mutable std::once_flag userAgentBuilt_;
  mutable std::string userAgent_;
  std::shared_ptr<OVTransport> session_;

  std::function<void()> firstRequestPreparation_;
  std::once_flag firstRequest_;
  mutable std::mutex mutex_;  // guards the three below
  mutable std::shared_ptr<const DeviceRegistrationRequest_DeviceRegistrationDetail>
      deviceRegistrationDetail_;
  std::shared_ptr<const OVLSecIdentity> identityRef_;
  std::shared_ptr<OVHTTPTask> sessionTask_;
};
