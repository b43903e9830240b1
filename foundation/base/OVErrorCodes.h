#pragma once

// Every error domain of the client and the codes callers look for, in one place, so that a
// caller tests a failure without including the layer that raised it.

inline constexpr const char* kOVHTTPErrorDomain = "com.orvane.http.error";
inline constexpr const char* kOVProtocolErrorDomain = "com.orvane.protocol.error";
inline constexpr const char* kOVCheckinErrorDomain = "com.orvane.checkin.error";
inline constexpr const char* kOVScriptErrorDomain = "com.orvane.script.error";
inline constexpr const char* kOVDeviceManagementErrorDomain = "com.orvane.mac.dm.error";
// Transport failures of HTTPS exchanges and downloads: one of the kOVTransportError codes below,
// with the transport library's own text as the description.
inline constexpr const char* kOVTransportErrorDomain = "com.orvane.transport.error";
// Failures of system calls: the code is the errno value.
inline constexpr const char* kOVPOSIXErrorDomain = "com.orvane.posix.error";
// Property lists that cannot be read or do not have the expected shape.
inline constexpr const char* kOVPropertyListErrorDomain = "com.orvane.plist.error";

inline constexpr long kOVPropertyListErrorUnreadable = 1;
inline constexpr long kOVPropertyListErrorWrongType = 2;
inline constexpr long kOVPropertyListErrorTooLarge = 3;
inline constexpr long kOVPropertyListErrorUnwritable = 4;
// A keyed archive whose frame or object graph is damaged.
inline constexpr long kOVPropertyListErrorBadArchive = 5;

// Failures of the crypto library and of what is built on it (keys, requests, identities).
inline constexpr const char* kOVCryptoErrorDomain = "com.orvane.crypto.error";
inline constexpr long kOVCryptoErrorCipher = 1;
inline constexpr long kOVCryptoErrorCertificateRequest = 2;
inline constexpr long kOVCryptoErrorIdentity = 3;
// A file to be digested that cannot be opened, or whose reading fails part-way.
inline constexpr long kOVCryptoErrorFileUnopenable = 4;
inline constexpr long kOVCryptoErrorFileUnreadable = 5;
// A CMS signed-data object that is malformed, not signed as required or not by a trusted signer.
inline constexpr long kOVCryptoErrorSignedData = 6;
// A server's certificate chain that does not verify for its host against the trusted CAs.
inline constexpr long kOVCryptoErrorServerChain = 7;

// Codes of kOVTransportErrorDomain.
inline constexpr long kOVTransportErrorUnknown = -1;            // any failure not named below
inline constexpr long kOVTransportErrorSetupFailed = -2;        // the transport could not be set up
                                                                // as its policy demands
inline constexpr long kOVTransportErrorCancelled = -999;        // cancelled by the caller
inline constexpr long kOVTransportErrorInvalidRequest = -1000;  // a URL or header that cannot be
                                                                // sent as it is
inline constexpr long kOVTransportErrorTimedOut = -1001;        // no connection or no byte in time
inline constexpr long kOVTransportErrorUnsupportedScheme = -1002;  // not https, redirects included
inline constexpr long kOVTransportErrorCannotFindHost = -1003;
inline constexpr long kOVTransportErrorCannotConnect = -1004;
inline constexpr long kOVTransportErrorConnectionLost = -1005;
inline constexpr long kOVTransportErrorTooManyRedirects = -1007;
inline constexpr long kOVTransportErrorRedirectRefused = -1010;  // a redirect to another server
inline constexpr long kOVTransportErrorNoResponse = -1011;       // the server answered nothing
inline constexpr long kOVTransportErrorTooLarge = -1103;         // the answer passed its size cap
inline constexpr long kOVTransportErrorSecureConnectionFailed = -1200;  // the TLS handshake
inline constexpr long kOVTransportErrorServerCertificate = -1202;       // the server did not verify

// Errors of downloads, domain kOVDeviceManagementErrorDomain.
inline constexpr long kOVDownloadErrorNotHTTP = 1802;     // no HTTP status came back
inline constexpr long kOVDownloadErrorHTTPStatus = 1803;  // the final status is not 200

// Errors of the check-in policy, domain kOVCheckinErrorDomain.
inline constexpr long kOVCheckinErrorPolicySave = 1;  // checkin.plist could not be written
inline constexpr long kOVCheckinErrorNoHash = 3;      // an answer without a check-in hash

// Errors of agent script downloads, domain kOVScriptErrorDomain. An HTTP status other than 200
// is reported with the status as the code.
inline constexpr long kOVScriptErrorDecrypt = 600;     // the payload did not decrypt
inline constexpr long kOVScriptErrorNoURL = 601;       // no usable (https) download URL
inline constexpr long kOVScriptErrorValidation = 602;  // signature refused or file not written

// A protobuf answer that does not decode as the expected message.
inline constexpr long kOVProtocolErrorUndecodable = 604;
// An answer without the expected message: empty, of another content type, or none expected.
inline constexpr long kOVProtocolErrorUnexpectedAnswer = 605;

// Enrolment failures, domain kOVProtocolErrorDomain.
// The server asks for its terms of service to be accepted first; the user information holds
// their page and the token that opens it.
inline constexpr long kOVProtocolErrorTermsOfService = 602;
inline constexpr const char* kOVErrorUserInfoTosURLKey = "tosURL";
inline constexpr const char* kOVErrorUserInfoTosAuthTokenKey = "tosAuthToken";
// The server refused the scheme or the credentials.
inline constexpr long kOVProtocolErrorRefused = 603;
// The device-capabilities answer gave no usable certificate-request profile.
inline constexpr long kOVProtocolErrorNoProfile = 606;
// The certificate-signing answer gave no usable client certificate, or refused the request.
inline constexpr long kOVProtocolErrorCertificate = 607;
// The certificate-signing step lacks its certificate request or its address.
inline constexpr long kOVProtocolErrorNoCertificateRequest = 608;
