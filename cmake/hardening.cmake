# The hardening Debian builds its own packages with (what lintian checks for):
# stack protection, fortified libc calls, position-independent executables, and
# relocations resolved at start and made read-only. For every build that is not
# instrumented: the sanitizers catch more than these, and fortified calls hide
# overflows from AddressSanitizer. ZELMOR_HARDENED and ZELMOR_FORTIFIED say what
# this build got (the install test checks the installed programs for it).
set(ZELMOR_HARDENED OFF)
set(ZELMOR_FORTIFIED OFF)
if(NOT ZELMOR_SANITIZE AND NOT ZELMOR_FUZZ)
    set(ZELMOR_HARDENED ON)
    add_compile_options(-fstack-protector-strong)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES C CXX)
    add_link_options(-Wl,-z,relro,-z,now)
    # glibc fortifies only when the compiler optimizes, and says so with a warning
    # (an error here) otherwise: the debug build goes without.
    if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
        set(ZELMOR_FORTIFIED ON)
        add_compile_definitions(_FORTIFY_SOURCE=2)
    endif()
endif()
