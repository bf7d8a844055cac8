// The body for any CPU: one byte at a time.
#include "kernels/bodies.h"
#include "kernels/vector_loop.h"

void spacequote::bodies::rewrite_scalar(unsigned char* p, std::size_t n) noexcept { rewrite_tail(p, 0, n); }
