// The program is built without exceptions: allocation comes straight from the
// C run-time's heap, and a failed allocation ends the process rather than
// handing a null object to a constructor.
#include <stdlib.h>
#include <new>

void* operator new(size_t size) {
    void* block = malloc(size != 0 ? size : 1);
    if (block == nullptr)
        abort();
    return block;
}

void operator delete(void* block) noexcept {
    free(block);
}

void operator delete(void* block, size_t) noexcept {
    free(block);
}
