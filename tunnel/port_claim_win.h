#pragma once
#include <windows.h>

#include <stdint.h>

// A local port claimed for one launch: a named event in the global namespace
// of the machine's kernel objects, so that launches in other sessions see it
// too. A second launch that drew the same port in the same second, before the
// first one's tunnel listens, finds the name taken and draws again.
class PortClaim {
public:
    PortClaim() = default;
    PortClaim(const PortClaim&) = delete;
    PortClaim& operator=(const PortClaim&) = delete;
    ~PortClaim() { Release(); }

    // Claims port, letting go of an earlier claim; false when another launch
    // holds it. Where the name cannot be made at all (a system without the
    // global namespace, or one that refuses it), nothing is claimed and true.
    bool Claim(int32_t port);
    void Release();

private:
    HANDLE m_claim = nullptr;
};
