#pragma once

#include <openssl/types.h>

// Makes sure the crypto library can hand out, by name, the cipher DES-EDE3-CBC and the digests
// SHA1, SHA256, SHA384 and SHA512 from `context` (the process's default library context when
// null): their name tables are loaded and each algorithm can be fetched from a provider. A
// library configuration that leaves one out is logged at level Error, naming every missing
// algorithm, and gives false; the programs go on, and what needs the algorithm fails when it
// runs. Both programs call it before their first exchange with the server. Nothing in the
// client empties these tables again.
bool registerCryptoAlgorithms(OSSL_LIB_CTX* context = nullptr);

// registerCryptoAlgorithms() on the default context, the first time it is called in the
// process; later calls do nothing, so each of a program's clients may ask for it.
void ovu_registerCryptoAlgorithmsOnce();

// Tells the crypto library, before anything else in the process uses it, not to tear itself down
// when the process exits. A thread may still be ending then (a session's worker let go on its own
// thread); a teardown under it would leave that thread's own state (random generators, error
// queue) unreachable, or pull tables from under code still running. The system takes back
// everything when the process ends.
void ovu_keepCryptoLibraryUntilExit();
