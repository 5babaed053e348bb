# The Debian package: `cpack -G DEB` in a build tree (the plain `dev` or `release`
# build; a sanitized build would depend on the sanitizer runtimes). The package
# holds what `cmake --install` lays out, at the path table's locations.

# The group whose members may call the system's services besides root, and the
# setting file that holds the peer-authentication tables (kProfileTablesFile in
# src/services/ipc/BootTokens.h).
set(ZELMOR_PRODUCT_GROUP zelmor)
set(ZELMOR_PEER_TOKENS_FILE peer-tokens.conf)
# The quarantine store's folder under the spool, where it makes its default bin on
# first use (DefaultCellarnDir1 in src/quarantine/cellarn/BinLocation.h).
set(ZELMOR_SPOOL_FOLDER Zelmor)

# The service units the package ships, by file name.
file(GLOB _units RELATIVE ${PROJECT_SOURCE_DIR}/resources/systemd
    ${PROJECT_SOURCE_DIR}/resources/systemd/*.service)
list(SORT _units)
string(REPLACE ";" " " ZELMOR_UNITS "${_units}")

# The scripts name these locations; each must be a row of the path table, and none
# may be empty (a purge removes some of them whole).
foreach(_loc Config Helpers Resources State Cache Log VirusData Spool)
    zelmor_destination(_dest ${_loc})
    if(_dest STREQUAL "")
        message(FATAL_ERROR "the location ${_loc} is the root itself")
    endif()
endforeach()

set(_pkg ${PROJECT_BINARY_DIR}/packaging)
foreach(_f zelmor-setup postinst prerm postrm)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${_f}.in ${_pkg}/${_f} @ONLY
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                         WORLD_READ WORLD_EXECUTE)
endforeach()
zelmor_install_files(Helpers FILES ${_pkg}/zelmor-setup
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                WORLD_READ WORLD_EXECUTE)

# What Debian asks of every package: its copyright and changelog (compressed
# reproducibly), and its notes on lintian's findings that are by design.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${_pkg}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${_pkg}/changelog RESULT_VARIABLE _gz)
if(NOT _gz EQUAL 0)
    message(FATAL_ERROR "gzip of the package changelog failed")
endif()
zelmor_install_files(PackageDocs FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_pkg}/changelog.gz)
zelmor_install_files(LintianOverrides FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
    RENAME zelmor)

# Every file installed under /etc is a configuration file that dpkg keeps when the
# administrator changed it.
zelmor_destination(_config Config)
file(WRITE ${_pkg}/conffiles "/${_config}/zelmor.conf\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelmor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zelmor")
set(CPACK_PACKAGE_CONTACT "Zelmor packaging <packaging@zelmor.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "endpoint protection: scanner, quarantine store, web protection")
set(CPACK_PACKAGE_DESCRIPTION
    "The resident part of an anti-virus product: the command-line scanner vesk\n"
    "with its scanning engine and a starter set of signature data, the encrypted\n"
    "quarantine store with its Python module, the web-protection and update daemons\n"
    "with their service units (which the administrator enables), and the bus policy\n"
    "of the services.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.zelmor.example/")
# Dependencies from the libraries the installed files actually link; the private
# libraries under /opt/zelmor/lib are found in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/src/quarantine/cellarn ${PROJECT_BINARY_DIR}/src/tesk)
# The configuration step adds the product group.
# The module _cellarn is built for one CPython version's interface, that of Debian's
# python3 found here, and loads into no other.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
math(EXPR _python_next "${Python3_VERSION_MINOR} + 1")
set(ZELMOR_PYTHON_DEPENDS
    "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${_python_next})")
# libarchive13: the engine loads it when it first opens an archive, so the shared
# library dependencies read from the binaries do not name it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ${ZELMOR_PYTHON_DEPENDS}, libarchive13")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg}/postinst ${_pkg}/prerm ${_pkg}/postrm ${_pkg}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_STRIP_FILES ON)
include(CPack)
