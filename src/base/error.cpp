// Error names, exactly as the player prints them.

#include "base/error.hpp"

namespace vemra {

std::string_view name(Error error) noexcept {
    switch (error) {
#define VEMRA_ERROR_NAME(e, when) \
    case Error::e:                \
        return #e;
        VEMRA_ERRORS(VEMRA_ERROR_NAME)
#undef VEMRA_ERROR_NAME
    }
    return "Unexpected";
}

}  // namespace vemra
