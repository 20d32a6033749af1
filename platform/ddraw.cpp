// The display objects. Every surface is a block of palette indices in memory;
// the IDirectDraw object owns every surface and palette made through it and
// frees what is left of them when it is released. Only DirectDrawCreate,
// SetDisplayMode, Flip and the release reach the backend (backend.h).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/internal.h"

using headless::DisplayCall;

namespace {

// Largest width or height an offscreen surface may have; with the pitch rounding in makeSurface,
// the biggest block is 16384 x 16384 bytes, 256 MiB.
constexpr LONG kMaxSurfaceSide = 16384;
// The only mode SetDisplayMode accepts, and the size of every primary surface and back buffer
// regardless of what the caller asks.
constexpr DWORD kModeWidth = 640;
constexpr DWORD kModeHeight = 480;

// Zeroed entries handed to present when the primary surface has no palette attached.
const PALETTEENTRY kNoPalette[256] = {};

// Right and bottom are exclusive, and empty rectangles pass: {0,0,640,480} fits a 640x480 surface,
// {5,5,5,5} fits too, {0,0,641,1} and {3,0,2,1} are refused.
bool rectInside(const RECT& r, LONG width, LONG height) {
  return r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom && r.right <= width &&
         r.bottom <= height;
}

// Every display call meets the tests' fault hook first: a failure forced
// there is returned at once and the call does nothing; otherwise the call
// runs, and a call that succeeds returns the forced success code (DD_OK
// unless a test chose another).
template <typename Body>
HRESULT displayCall(DisplayCall call, Body&& body) {
  // The hook is asked before the body runs, so argument checks inside the body are skipped under a
  // forced failure; methods that check arguments before calling displayCall refuse bad pointers
  // without asking the hook.
  const platform::ForcedResult forced = platform::nextDisplayCall(call);
  if (forced.forced && forced.result < 0) return forced.result;
  const HRESULT result = body();
  // A failure from the body passes through unchanged even when a test forced a success code.
  return result < 0 ? result : forced.result;
}

template <typename T>
void removeFrom(std::vector<T*>& list, T* item) {
  // Erase-remove drops every copy of the pointer and does nothing when it is absent.
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

void DisplayAccess::destroySurface(IDirectDrawSurface* s) {
  if (s->backBuffer) {
    IDirectDrawSurface* back = s->backBuffer;
    s->backBuffer = nullptr;
    back->frontBuffer = nullptr;
    destroySurface(back);
  }
  if (s->frontBuffer) s->frontBuffer->backBuffer = nullptr;
  if (s->palette) s->palette->Release();
  if (s->owner) {
    removeFrom(s->owner->surfaces, s);
    if (s->owner->primary == s) s->owner->primary = nullptr;
  }
  std::free(s->pixels);
  delete s;
}

// The surface starts with the class's reference count of 1 and all indices zero from calloc; on
// allocation failure nothing is registered and null is returned.
IDirectDrawSurface* DisplayAccess::makeSurface(IDirectDraw* owner, LONG width, LONG height,
                                               DWORD caps) {
  auto* s = new IDirectDrawSurface();
  s->owner = owner;
  s->width = width;
  s->height = height;
  // Rows are rounded up to a multiple of 16 bytes: width 640 keeps pitch 640, 100 becomes 112, 1
  // becomes 16.
  s->pitch = (width + 15) & ~15;
  s->caps = caps;
  // The product is taken in size_t so a 16384 x 16384 surface cannot overflow LONG.
  s->pixels = static_cast<BYTE*>(std::calloc(static_cast<size_t>(s->pitch) * height, 1));
  if (!s->pixels) {
    delete s;
    return nullptr;
  }
  owner->surfaces.push_back(s);
  return s;
}

// ---------------------------------------------------------------- palette

HRESULT IDirectDrawPalette::GetEntries(DWORD, DWORD base, DWORD count, PALETTEENTRY* out) {
  // Writing the test as count > 256 - base avoids overflow in base + count: base 250 allows count
  // up to 6, and base 256 with count 0 succeeds copying nothing. The flags are not read.
  if (!out || base > 256 || count > 256 - base) return DDERR_INVALIDPARAMS;
  std::memcpy(out, entries + base, count * sizeof(PALETTEENTRY));
  return DD_OK;
}

HRESULT IDirectDrawPalette::SetEntries(DWORD, DWORD base, DWORD count, const PALETTEENTRY* in) {
  if (!in || base > 256 || count > 256 - base) return DDERR_INVALIDPARAMS;
  std::memcpy(entries + base, in, count * sizeof(PALETTEENTRY));
  return DD_OK;
}

// A count already at zero returns without deleting again; leaving the owner's list keeps
// IDirectDraw::Release from deleting this palette a second time.
DWORD IDirectDrawPalette::Release() {
  if (refCount == 0) return 0;
  if (--refCount > 0) return refCount;
  if (owner) removeFrom(owner->palettes, this);
  delete this;
  return 0;
}

// ---------------------------------------------------------------- surface

HRESULT IDirectDrawSurface::GetAttachedSurface(DDSCAPS* wanted, IDirectDrawSurface** attached) {
  // The back buffer's count goes from 0 to 1 on the first call; releasing it back to 0 does not
  // destroy it, because it still has a front buffer.
  if (!wanted || !attached) return DDERR_INVALIDPARAMS;
  return displayCall(DisplayCall::GetAttachedSurface, [&]() -> HRESULT {
    if (!(wanted->dwCaps & DDSCAPS_BACKBUFFER) || !backBuffer) return DDERR_NOTFOUND;
    ++backBuffer->refCount;
    *attached = backBuffer;
    return DD_OK;
  });
}

HRESULT IDirectDrawSurface::Blt(RECT* destRect, IDirectDrawSurface* source, RECT*, DWORD flags,
                                DDBLTFX* fx) {
  return displayCall(DisplayCall::Blt, [&]() -> HRESULT {
    // Only a colour fill with no source is done here; the source rectangle is ignored.
    if (!(flags & DDBLT_COLORFILL) || source) return DDERR_UNSUPPORTED;
    if (!fx) return DDERR_INVALIDPARAMS;
    if (locked || dc) return DDERR_SURFACEBUSY;
    const RECT r = destRect ? *destRect : RECT{0, 0, width, height};
    if (!rectInside(r, width, height)) return DDERR_INVALIDRECT;
    // Only the low byte of the fill colour is used: 0x1FF fills with index 0xFF.
    const BYTE colour = static_cast<BYTE>(fx->dwFillColor);
    for (LONG y = r.top; y < r.bottom; ++y) {
      // Each row starts at y * pitch + left; an empty rectangle writes nothing.
      std::memset(pixels + static_cast<ptrdiff_t>(y) * pitch + r.left, colour,
                  static_cast<size_t>(r.right - r.left));
    }
    return DD_OK;
  });
}

HRESULT IDirectDrawSurface::BltFast(DWORD x, DWORD y, IDirectDrawSurface* source, RECT* sourceRect,
                                    DWORD flags) {
  return displayCall(DisplayCall::BltFast, [&]() -> HRESULT {
    if (!source) return DDERR_INVALIDPARAMS;
    if (flags & DDBLTFAST_DESTCOLORKEY) return DDERR_UNSUPPORTED;
    const bool keyed = (flags & DDBLTFAST_SRCCOLORKEY) != 0;
    // A source key exists only when CreateSurface was given DDSD_CKSRCBLT.
    if (keyed && !source->hasSourceKey) return DDERR_NOCOLORKEY;
    if (locked || dc || source->locked || source->dc) return DDERR_SURFACEBUSY;

    const RECT src = sourceRect ? *sourceRect : RECT{0, 0, source->width, source->height};
    if (!rectInside(src, source->width, source->height)) return DDERR_INVALIDRECT;
    const LONG w = src.right - src.left;
    const LONG h = src.bottom - src.top;
    // x and y are unsigned: a "negative" position is a huge one and lands outside.
    if (static_cast<uint64_t>(x) + w > static_cast<uint64_t>(width) ||
        static_cast<uint64_t>(y) + h > static_cast<uint64_t>(height)) {
      return DDERR_INVALIDRECT;
    }
    // An empty copy succeeds once its rectangles are checked, without touching memory.
    if (w == 0 || h == 0) return DD_OK;

    // These casts cannot wrap, since the check above bounds x by width and y by height.
    const LONG dx = static_cast<LONG>(x);
    const LONG dy = static_cast<LONG>(y);
    const bool same = source == this;
    // Overlap of the half-open rectangles, only possible within one surface: copying {0,0,10,10}
    // to (5,5) overlaps, to (10,0) it does not.
    const bool overlap =
        same && dx < src.right && src.left < dx + w && dy < src.bottom && src.top < dy + h;
    // Rows bottom-up when the copy moves down within the surface, so that every
    // row is read before it is overwritten; within a row, memmove or a copy of
    // the source row through scratch space does the same.
    const bool upwards = overlap && dy > src.top;
    // Only the low bytes of the key bounds are passed to copyRowKeyed, matching one-byte pixels.
    const BYTE low = static_cast<BYTE>(source->sourceKey.dwColorSpaceLowValue);
    const BYTE high = static_cast<BYTE>(source->sourceKey.dwColorSpaceHighValue);
    BYTE* scratch = nullptr;
    // The keyed copy writes the destination row from the source row, which can share bytes when
    // they overlap, so the source row is copied aside first. The owner's buffer only grows and is
    // reused by later calls.
    if (overlap && keyed) {
      std::vector<BYTE>& row = owner->scratchRow;
      if (row.size() < static_cast<size_t>(w)) row.resize(static_cast<size_t>(w));
      scratch = row.data();
    }
    for (LONG i = 0; i < h; ++i) {
      // Bottom-up order when moving down: copying rows 0-9 to rows 5-14 writes row 14 from row 9
      // first.
      const LONG row = upwards ? h - 1 - i : i;
      BYTE* d = pixels + static_cast<ptrdiff_t>(dy + row) * pitch + dx;
      const BYTE* s =
          source->pixels + static_cast<ptrdiff_t>(src.top + row) * source->pitch + src.left;
      if (!keyed) {
        if (overlap) {
          // memmove also covers copies that shift sideways within the same rows, where dy equals
          // src.top.
          std::memmove(d, s, static_cast<size_t>(w));
        } else {
          std::memcpy(d, s, static_cast<size_t>(w));
        }
      } else {
        if (scratch) {
          std::memcpy(scratch, s, static_cast<size_t>(w));
          s = scratch;
        }
        platform::copyRowKeyed(d, s, static_cast<size_t>(w), low, high);
      }
    }
    return DD_OK;
  });
}

HRESULT IDirectDrawSurface::Flip(IDirectDrawSurface* override, DWORD) {
  return displayCall(DisplayCall::Flip, [&]() -> HRESULT {
    // Only a primary surface with an attached back buffer flips; any explicit override surface is
    // refused.
    if (override || !backBuffer || !(caps & DDSCAPS_PRIMARYSURFACE)) return DDERR_NOTFLIPPABLE;
    // Refusing while locked or while a DC is out ensures no pointer from Lock and no DC is working
    // on a buffer being swapped.
    if (locked || dc || backBuffer->locked || backBuffer->dc) return DDERR_SURFACEBUSY;
    // The back buffer's memory becomes the shown picture and the old picture
    // becomes the back buffer, as a page flip does.
    std::swap(pixels, backBuffer->pixels);
    // The primary's palette is shown with the new front pixels; pitch and size match because both
    // buffers are made 640x480. The backend's result becomes the result.
    const PALETTEENTRY* shown = palette ? palette->entries : kNoPalette;
    return platform::backend().present(pixels, pitch, width, height, shown);
  });
}

HRESULT IDirectDrawSurface::SetPalette(IDirectDrawPalette* newPalette) {
  return displayCall(DisplayCall::SetPalette, [&]() -> HRESULT {
    // Taking the new reference before releasing the old one keeps re-setting the same palette from
    // deleting it: count 1 becomes 2, then back to 1. A null palette detaches.
    if (newPalette) ++newPalette->refCount;
    if (palette) palette->Release();
    palette = newPalette;
    return DD_OK;
  });
}

HRESULT IDirectDrawSurface::GetPalette(IDirectDrawPalette** out) {
  if (!out) return DDERR_INVALIDPARAMS;
  // The returned palette carries a new reference the caller must Release.
  if (!palette) return DDERR_NOPALETTEATTACHED;
  ++palette->refCount;
  *out = palette;
  return DD_OK;
}

HRESULT IDirectDrawSurface::GetSurfaceDesc(DDSURFACEDESC* desc) {
  if (!desc) return DDERR_INVALIDPARAMS;
  desc->dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PITCH;
  desc->dwWidth = static_cast<DWORD>(width);
  desc->dwHeight = static_cast<DWORD>(height);
  desc->lPitch = pitch;
  desc->ddsCaps.dwCaps = caps;
  desc->dwBackBufferCount = backBuffer ? 1 : 0;
  if (backBuffer) desc->dwFlags |= DDSD_BACKBUFFERCOUNT;
  desc->ddckCKSrcBlt = sourceKey;
  if (hasSourceKey) desc->dwFlags |= DDSD_CKSRCBLT;
  // Only Lock gives out a pixel pointer; the key is copied even when unset, and only the flag says
  // whether it is valid.
  desc->lpSurface = nullptr;
  return DD_OK;
}

HRESULT IDirectDrawSurface::GetColorKey(DWORD flags, DDCOLORKEY* key) {
  if (!key || !(flags & DDCKEY_SRCBLT)) return DDERR_INVALIDPARAMS;
  if (!hasSourceKey) return DDERR_NOCOLORKEY;
  *key = sourceKey;
  return DD_OK;
}

HRESULT IDirectDrawSurface::Lock(RECT* rect, DDSURFACEDESC* desc, DWORD, HANDLE) {
  return displayCall(DisplayCall::Lock, [&]() -> HRESULT {
    if (!desc) return DDERR_INVALIDPARAMS;
    // One lock at a time, and never while a DC is out.
    if (locked || dc) return DDERR_SURFACEBUSY;
    const RECT r = rect ? *rect : RECT{0, 0, width, height};
    if (!rectInside(r, width, height)) return DDERR_INVALIDRECT;
    // The description is filled first because GetSurfaceDesc clears lpSurface; the pointer is the
    // rectangle's top-left corner, with rows still a full pitch apart.
    GetSurfaceDesc(desc);
    desc->lpSurface = pixels + static_cast<ptrdiff_t>(r.top) * pitch + r.left;
    locked = true;
    return DD_OK;
  });
}

HRESULT IDirectDrawSurface::Unlock(void*) {
  // The pointer argument is not checked; any Unlock ends the single lock.
  if (!locked) return DDERR_NOTLOCKED;
  locked = false;
  return DD_OK;
}

// Memory surfaces have nothing to restore, so both calls report success.
HRESULT IDirectDrawSurface::Restore() { return DD_OK; }
HRESULT IDirectDrawSurface::IsLost() { return DD_OK; }

HRESULT IDirectDrawSurface::GetDC(HDC* out) {
  return displayCall(DisplayCall::GetDC, [&]() -> HRESULT {
    if (!out) return DDERR_INVALIDPARAMS;
    // Holding a DC blocks Lock, Blt, BltFast and Flip until ReleaseDC.
    if (locked || dc) return DDERR_SURFACEBUSY;
    dc = platform::surfaceDeviceContext(this);
    if (!dc) return DDERR_OUTOFMEMORY;
    *out = dc;
    return DD_OK;
  });
}

HRESULT IDirectDrawSurface::ReleaseDC(HDC released) {
  // Only the handle GetDC gave out is accepted.
  if (!dc || released != dc) return DDERR_INVALIDPARAMS;
  platform::freeDeviceContext(dc);
  dc = nullptr;
  return DD_OK;
}

DWORD IDirectDrawSurface::Release() {
  if (refCount == 0) return 0;
  if (--refCount > 0) return refCount;
  // A back buffer lives as long as its primary surface.
  if (frontBuffer) return 0;
  // A DC still out when the last reference goes is freed here, since destroySurface does not free
  // it.
  if (dc) {
    platform::freeDeviceContext(dc);
    dc = nullptr;
  }
  DisplayAccess::destroySurface(this);
  return 0;
}

// ---------------------------------------------------------------- DirectDraw

HRESULT DirectDrawCreate(GUID*, IDirectDraw** directDraw, void*) {
  if (!directDraw) return DDERR_INVALIDPARAMS;
  *directDraw = nullptr;
  return displayCall(DisplayCall::DirectDrawCreate, [&]() -> HRESULT {
    std::string why;
    if (!platform::backend().displayReady(&why)) {
      OutputDebugStringA(("no display: " + why + "\n").c_str());
      return DDERR_NODIRECTDRAWHW;
    }
    *directDraw = new IDirectDraw();
    // Counted up here and down in IDirectDraw::Release.
    platform::countDirectDraw(1);
    return DD_OK;
  });
}

HRESULT IDirectDraw::SetCooperativeLevel(HWND newWindow, DWORD flags) {
  return displayCall(DisplayCall::SetCooperativeLevel, [&]() -> HRESULT {
    const bool exclusive = flags & DDSCL_EXCLUSIVE;
    const bool fullscreen = flags & DDSCL_FULLSCREEN;
    // Exclusive and fullscreen must come together: 0x11 is accepted, 0x10 or 0x01 alone are
    // refused; neither flag is normal mode, accepted with any window, even null.
    if (exclusive != fullscreen) return DDERR_INVALIDPARAMS;
    if (exclusive && (!newWindow || newWindow->destroyed)) return DDERR_INVALIDPARAMS;
    window = newWindow;
    cooperativeFlags = flags;
    return DD_OK;
  });
}

HRESULT IDirectDraw::SetDisplayMode(DWORD width, DWORD height, DWORD bitsPerPixel) {
  return displayCall(DisplayCall::SetDisplayMode, [&]() -> HRESULT {
    if (!(cooperativeFlags & DDSCL_EXCLUSIVE)) return DDERR_NOEXCLUSIVEMODE;
    if (width != kModeWidth || height != kModeHeight || bitsPerPixel != 8) return DDERR_INVALIDMODE;
    // The display is opened once; later calls succeed without reopening, and a failed open leaves
    // modeSet false so the next call tries again.
    if (!modeSet) {
      const HRESULT opened = platform::backend().openDisplay(window, kModeWidth, kModeHeight);
      if (opened < 0) return opened;
    }
    modeSet = true;
    return DD_OK;
  });
}

HRESULT IDirectDraw::GetCaps(DDCAPS* driverCaps, DDCAPS* emulationCaps) {
  return displayCall(DisplayCall::GetCaps, [&]() -> HRESULT {
    if (!driverCaps && !emulationCaps) return DDERR_INVALIDPARAMS;
    // Each structure given reports no capabilities and no video memory; other fields are left as
    // they were.
    for (DDCAPS* caps : {driverCaps, emulationCaps}) {
      if (!caps) continue;
      caps->dwCaps = 0;
      caps->dwVidMemTotal = 0;
    }
    return DD_OK;
  });
}

HRESULT IDirectDraw::CreateSurface(DDSURFACEDESC* desc, IDirectDrawSurface** surface, void*) {
  return displayCall(DisplayCall::CreateSurface, [&]() -> HRESULT {
    if (!desc || !surface || !(desc->dwFlags & DDSD_CAPS)) return DDERR_INVALIDPARAMS;
    // Any cooperative level, normal or exclusive, must be set first; a primary does not need
    // SetDisplayMode.
    if (!cooperativeFlags) return DDERR_NOCOOPERATIVELEVELSET;
    const DWORD caps = desc->ddsCaps.dwCaps;
    IDirectDrawSurface* made = nullptr;
    if (caps & DDSCAPS_PRIMARYSURFACE) {
      if (primary) return DDERR_PRIMARYSURFACEALREADYEXISTS;
      // A primary's size comes from the mode, so a caller-given width or height is refused.
      if (desc->dwFlags & (DDSD_WIDTH | DDSD_HEIGHT)) return DDERR_INVALIDPARAMS;
      const bool flipping = caps & DDSCAPS_FLIP;
      if (flipping) {
        if (!(caps & DDSCAPS_COMPLEX) || !(desc->dwFlags & DDSD_BACKBUFFERCOUNT)) {
          return DDERR_INVALIDCAPS;
        }
        if (desc->dwBackBufferCount != 1) return DDERR_INVALIDPARAMS;
        if (!(cooperativeFlags & DDSCL_EXCLUSIVE)) return DDERR_NOEXCLUSIVEMODE;
      }
      made = DisplayAccess::makeSurface(this, kModeWidth, kModeHeight, caps);
      if (!made) return DDERR_OUTOFMEMORY;
      if (flipping) {
        IDirectDrawSurface* back = DisplayAccess::makeSurface(
            this, kModeWidth, kModeHeight,
            (caps & ~(DDSCAPS_PRIMARYSURFACE | DDSCAPS_COMPLEX)) | DDSCAPS_BACKBUFFER);
        if (!back) {
          // This also removes the half-made primary from the owner's list.
          DisplayAccess::destroySurface(made);
          return DDERR_OUTOFMEMORY;
        }
        back->refCount = 0;  // held by the primary until GetAttachedSurface
        made->backBuffer = back;
        back->frontBuffer = made;
      }
      // Recorded only once every part exists, so a failed attempt leaves room for another primary.
      primary = made;
    } else {
      if ((desc->dwFlags & (DDSD_WIDTH | DDSD_HEIGHT)) != (DDSD_WIDTH | DDSD_HEIGHT)) {
        return DDERR_INVALIDPARAMS;
      }
      if (desc->dwWidth == 0 || desc->dwHeight == 0 || desc->dwWidth > kMaxSurfaceSide ||
          desc->dwHeight > kMaxSurfaceSide || (caps & (DDSCAPS_FLIP | DDSCAPS_BACKBUFFER))) {
        return DDERR_INVALIDPARAMS;
      }
      made = DisplayAccess::makeSurface(this, static_cast<LONG>(desc->dwWidth),
                                        static_cast<LONG>(desc->dwHeight), caps);
      if (!made) return DDERR_OUTOFMEMORY;
    }
    // The key is stored on either kind of surface; GetColorKey and keyed BltFast read it.
    if (desc->dwFlags & DDSD_CKSRCBLT) {
      made->hasSourceKey = true;
      made->sourceKey = desc->ddckCKSrcBlt;
    }
    *surface = made;
    return DD_OK;
  });
}

HRESULT IDirectDraw::CreatePalette(DWORD flags, PALETTEENTRY* entries, IDirectDrawPalette** palette,
                                   void*) {
  return displayCall(DisplayCall::CreatePalette, [&]() -> HRESULT {
    if (!palette || !entries || !(flags & DDPCAPS_8BIT)) return DDERR_INVALIDPARAMS;
    auto* made = new IDirectDrawPalette();
    // All 256 entries are copied, so the caller's array must hold 256; the caller owns the one
    // reference.
    std::memcpy(made->entries, entries, sizeof(made->entries));
    made->owner = this;
    palettes.push_back(made);
    *palette = made;
    return DD_OK;
  });
}

DWORD IDirectDraw::Release() {
  // Surfaces and palettes go away here whatever their own reference counts are.
  if (--refCount > 0) return refCount;
  // Surfaces first: they let go of their palettes.
  while (!surfaces.empty()) {
    IDirectDrawSurface* s = surfaces.back();
    // A back buffer is destroyed through its primary, so the pair goes together and the primary's
    // DC is freed. Each pass removes at least one surface from the list, so the loop ends.
    if (s->frontBuffer) s = s->frontBuffer;
    if (s->dc) {
      platform::freeDeviceContext(s->dc);
      s->dc = nullptr;
    }
    DisplayAccess::destroySurface(s);
  }
  while (!palettes.empty()) {
    IDirectDrawPalette* p = palettes.back();
    // Palettes left after the surfaces are deleted directly, not through Release, so nothing
    // changes the list while it is walked.
    palettes.pop_back();
    delete p;
  }
  // closeDisplay runs only when SetDisplayMode opened the display.
  if (modeSet) platform::backend().closeDisplay();
  platform::countDirectDraw(-1);
  delete this;
  return 0;
}
