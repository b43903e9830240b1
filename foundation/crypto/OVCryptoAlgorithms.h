#pragma once

#include <openssl/types.h>

// Makes sure the crypto library can hand out, by name, the cipher DES-EDE3-CBC and the digests
// SHA1, SHA256, SHA384 and SHA512 from `context` (the process's default library context when
// null): their name tables are loaded and each algorithm can be fetched from a provider. A
// library configuration that leaves one out is logged at level Error, naming every missing
// algorithm, and gives false; the programs go on, and what needs the algorithm fails when it
// runs. Both programs call it first after setting the log level. Nothing in the client empties
// these tables again.
bool registerCryptoAlgorithms(OSSL_LIB_CTX* context = nullptr);
