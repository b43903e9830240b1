#pragma once

#include <string_view>

// The script signing CA of the fuzzers' signed seeds, valid for a century so that the seeds keep
// verifying.
inline constexpr std::string_view kScriptSigningCA =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBqDCCAU+gAwIBAgIUa00H84VwCHfcTl97ABfPPdrekgIwCgYIKoZIzj0EAwIw\n"
    "ITEfMB0GA1UEAwwWRnV6eiBTY3JpcHQgU2lnbmluZyBDQTAgFw0yNjEyMTQxNDU4\n"
    "MzlaGA8yMTI2MTEyMDE0NTgzOVowITEfMB0GA1UEAwwWRnV6eiBTY3JpcHQgU2ln\n"
    "bmluZyBDQTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABKcP68Kwf7aaX50x82Qz\n"
    "T3zfZ6qsX6aBcni/d8pSaPe5vZCIPMyxKPT6s9sS/jvs6fZhB0n5NwXvqc3eTaVe\n"
    "oyajYzBhMB0GA1UdDgQWBBTgZjgw7RaMUXp8aaBDLZCTQ/OuXjAfBgNVHSMEGDAW\n"
    "gBTgZjgw7RaMUXp8aaBDLZCTQ/OuXjAPBgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB\n"
    "/wQEAwICBDAKBggqhkjOPQQDAgNHADBEAiAtURQmXH2ZLHAWjA1BKzRpKmmhzNN4\n"
    "Qxj1Y31u4nlWOQIgSMt/1cGi41pnWNSqnv+qxxZYLE+cpDGZhXaT8agG8Mo=\n"
    "-----END CERTIFICATE-----\n";
