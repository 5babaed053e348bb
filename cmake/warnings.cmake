# Project code builds with every common warning turned into an error; code from
# system packages (GoogleTest, SWIG output) is compiled without these flags.
set(ZELMOR_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports impossible overlaps inside libstdc++'s own string copies once
    # sanitizers and -O2 inline them (GCC bug 105329); they are not in our code.
    list(APPEND ZELMOR_WARNINGS -Wno-restrict)
    # At -O3 the same inlining makes GCC 12 see out-of-bounds copies in
    # std::vector::insert that cannot happen (GCC bugs 105705, 107852); they stay
    # visible as warnings but do not stop the build.
    list(APPEND ZELMOR_WARNINGS -Wno-error=array-bounds -Wno-error=stringop-overflow
         -Wno-error=stringop-overread)
    if(ZELMOR_SANITIZE)
        # Sanitizer instrumentation defeats GCC's flow analysis: it then reports
        # "may be used uninitialized" inside std::regex and std::function. The
        # warning stays on in the release build, where it means something.
        list(APPEND ZELMOR_WARNINGS -Wno-maybe-uninitialized)
    endif()
endif()

function(zelmor_warnings target)
    target_compile_options(${target} PRIVATE ${ZELMOR_WARNINGS})
endfunction()
