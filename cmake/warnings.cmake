# Project code builds with every common warning turned into an error; code from
# system packages (GoogleTest, SWIG output) is compiled without these flags.
set(ZELMOR_WARNINGS -Wall -Wextra -Werror)

function(zelmor_warnings target)
    target_compile_options(${target} PRIVATE ${ZELMOR_WARNINGS})
endfunction()
