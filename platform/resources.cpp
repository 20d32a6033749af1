// Resource look-up over the generated table (or one a test installed).
#include "platform/resources.h"

#include <cstdlib>
#include <cstring>

namespace {

const ResourceObject* table = nullptr;
size_t tableCount = 0;
bool installed = false;

// "#113" and MAKEINTRESOURCEA(113) both name resource 113; other text names
// nothing, since the program's resources are all numbered.
bool resourceNumber(LPCSTR name, uintptr_t* number) {
  if (!name) return false;
  if (IS_INTRESOURCE(name)) {
    *number = reinterpret_cast<uintptr_t>(name);
    return true;
  }
  if (name[0] != '#' || name[1] < '0' || name[1] > '9') return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(name + 1, &end, 10);
  if (*end != '\0' || value > 0xFFFF) return false;
  *number = value;
  return true;
}

}  // namespace

void installResources(const ResourceObject* newTable, size_t count) {
  installed = newTable != nullptr;
  table = newTable;
  tableCount = newTable ? count : 0;
}

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  if (module && module != GetModuleHandleA(nullptr)) return nullptr;
  uintptr_t id = 0;
  uintptr_t typeId = 0;
  if (!resourceNumber(name, &id) || !resourceNumber(type, &typeId)) return nullptr;
  const ResourceObject* searched = installed ? table : kBuiltInResources;
  const size_t count = installed ? tableCount : kBuiltInResourceCount;
  for (size_t i = 0; i < count; ++i) {
    if (searched[i].type == typeId && searched[i].id == id) {
      return const_cast<ResourceObject*>(&searched[i]);
    }
  }
  return nullptr;
}

// A loaded resource is the found entry itself, seen through another handle type.
HGLOBAL LoadResource(HMODULE, HRSRC resource) { return reinterpret_cast<HGLOBAL>(resource); }

void* LockResource(HGLOBAL data) {
  if (!data) return nullptr;
  return const_cast<BYTE*>(reinterpret_cast<ResourceObject*>(data)->data);
}

DWORD SizeofResource(HMODULE, HRSRC resource) { return resource ? resource->sizeBytes : 0; }

BOOL FreeResource(HGLOBAL) { return FALSE; }
