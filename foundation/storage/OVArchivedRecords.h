#pragma once

// Keyed archives of one form: a dictionary from texts to objects of one class whose fields are
// all texts (the package registry). They are written and read here without the object graph
// of OVKeyedArchive.h: a registry only grows, and its saves and reads must not cost several
// copies of it. The bytes are those ovu_keyedArchiveData (libplist's writer) gives the same
// graph, so either reader reads what either writer wrote and a registry written by either is the
// same file.
//
// The form of the records is OVArchivedRecordsForm.h; the writer OVArchivedRecordsWriter.h; the
// reader OVArchivedRecordsReader.h, which walks (OVKeyedArchiveWalk.h) the binary form straight
// from its bytes (OVBinaryArchiveNodes.h) and the XML form through libplist's tree
// (OVTreeArchiveNodes.h).

#include "foundation/storage/OVArchivedRecordsForm.h"
#include "foundation/storage/OVArchivedRecordsReader.h"
#include "foundation/storage/OVArchivedRecordsWriter.h"
