#include "port_claim_win.h"

#include "../app/bounded_text.h"

bool PortClaim::Claim(int32_t port) {
    Release();
    char name[48];
    BoundedText(name, sizeof name).Append("Global\\morvane-local-port-").AppendDecimal(port);
    HANDLE claim = ::CreateEventA(nullptr, TRUE, FALSE, name);
    const DWORD error = ::GetLastError();
    if (claim != nullptr && error == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(claim);
        return false;
    }
    if (claim == nullptr) {
        // Another user's claim exists, closed to this one.
        return error != ERROR_ACCESS_DENIED;
    }
    m_claim = claim;
    return true;
}

void PortClaim::Release() {
    if (m_claim != nullptr)
        ::CloseHandle(m_claim);
    m_claim = nullptr;
}
