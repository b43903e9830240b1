#pragma once

// Every error domain of the client and the codes callers look for, in one place, so that a
// caller tests a failure without including the layer that raised it.

inline constexpr const char* kOVHTTPErrorDomain = "com.orvane.http.error";
inline constexpr const char* kOVProtocolErrorDomain = "com.orvane.protocol.error";
inline constexpr const char* kOVCheckinErrorDomain = "com.orvane.checkin.error";
inline constexpr const char* kOVScriptErrorDomain = "com.orvane.script.error";
inline constexpr const char* kOVDeviceManagementErrorDomain = "com.orvane.mac.dm.error";
// Transport failures of HTTPS exchanges and downloads: the code is libcurl's CURLcode.
inline constexpr const char* kOVTransportErrorDomain = "com.orvane.transport.error";
// Failures of system calls: the code is the errno value.
inline constexpr const char* kOVPOSIXErrorDomain = "com.orvane.posix.error";
// Property lists that cannot be read or do not have the expected shape.
inline constexpr const char* kOVPropertyListErrorDomain = "com.orvane.plist.error";

inline constexpr long kOVPropertyListErrorUnreadable = 1;
inline constexpr long kOVPropertyListErrorWrongType = 2;
inline constexpr long kOVPropertyListErrorTooLarge = 3;

// Failures of the crypto library and of what is built on it (keys, requests, identities).
inline constexpr const char* kOVCryptoErrorDomain = "com.orvane.crypto.error";
inline constexpr long kOVCryptoErrorCipher = 1;
inline constexpr long kOVCryptoErrorCertificateRequest = 2;
inline constexpr long kOVCryptoErrorIdentity = 3;

// Codes of kOVTransportErrorDomain (no connection, refused certificates, time-outs,
// cancellation) that callers may look for: libcurl's result codes, and one of our own for a
// cancelled exchange.
inline constexpr long kOVTransportErrorCancelled = -999;
inline constexpr long kOVTransportErrorTimedOut = 28;           // CURLE_OPERATION_TIMEDOUT
inline constexpr long kOVTransportErrorUnsupportedScheme = 1;   // CURLE_UNSUPPORTED_PROTOCOL
inline constexpr long kOVTransportErrorServerCertificate = 60;  // CURLE_PEER_FAILED_VERIFICATION
inline constexpr long kOVTransportErrorNoResponse = 52;         // CURLE_GOT_NOTHING

// Errors of downloads, domain kOVDeviceManagementErrorDomain.
inline constexpr long kOVDownloadErrorNotHTTP = 1802;     // no HTTP status came back
inline constexpr long kOVDownloadErrorHTTPStatus = 1803;  // the final status is not 200

// A protobuf answer that does not decode as the expected message.
inline constexpr long kOVProtocolErrorUndecodable = 604;
// An answer without the expected message: empty, of another content type, or none expected.
inline constexpr long kOVProtocolErrorUnexpectedAnswer = 605;
