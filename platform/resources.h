// The resources built into the program: blobs found by type and number, as
// FindResourceA/LoadResource/LockResource hand them out. The table is
// generated from resources/ at build time; tests may install their own.
#pragma once

#include "platform/win32.h"

struct ResourceObject {
  uintptr_t type;    // RT_BITMAP (2) or RT_RCDATA (10)
  uintptr_t id;      // the resource number
  const BYTE* data;  // null makes LockResource fail
  DWORD sizeBytes;
};

// The generated table (resources/, built into quarn_resources).
extern const ResourceObject kBuiltInResources[];
extern const size_t kBuiltInResourceCount;

// Makes the resource functions search table[0..count) instead of the built-in
// table; the table must outlive its use. A null table restores the built-in one.
void installResources(const ResourceObject* table, size_t count);
