# The front-end: the typecheck, then Vite, as `npm run build` does, write
# <build>/frontend/dist; dovar-asset-pack turns it into the generated table
# that dovar-voice links as dovar_frontend_table. node_modules comes from
# tools/bootstrap.sh (`npm ci`); the build never installs anything.

find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET GLOBAL libbrotlidec)
find_package(OpenSSL 3 REQUIRED)

option(DOVAR_DEV_SERVER "Debug builds load both windows from the Vite server at 127.0.0.1:1430" OFF)
if(DOVAR_DEV_SERVER AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  message(FATAL_ERROR "DOVAR_DEV_SERVER needs a Debug build")
endif()

add_executable(dovar-asset-pack ${PROJECT_SOURCE_DIR}/tools/asset-pack/asset_pack.cpp)
target_link_libraries(dovar-asset-pack PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

set(DOVAR_FRONTEND_SOURCE ${PROJECT_SOURCE_DIR}/frontend)
# Cached so that the tests find the same folder.
set(DOVAR_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend/dist CACHE INTERNAL "The front-end build output")
set(DOVAR_FRONTEND_TABLE ${CMAKE_BINARY_DIR}/frontend/frontend_table.cpp)
set(DOVAR_FRONTEND_TSBUILDINFO ${CMAKE_BINARY_DIR}/frontend/frontend.tsbuildinfo CACHE INTERNAL "The typecheck's state")
file(GLOB_RECURSE dovar_frontend_inputs CONFIGURE_DEPENDS
  ${DOVAR_FRONTEND_SOURCE}/src/* ${DOVAR_FRONTEND_SOURCE}/public/* ${PROJECT_SOURCE_DIR}/i18n/*)
list(APPEND dovar_frontend_inputs
  ${DOVAR_FRONTEND_SOURCE}/package.json ${DOVAR_FRONTEND_SOURCE}/package-lock.json
  ${DOVAR_FRONTEND_SOURCE}/index.html ${DOVAR_FRONTEND_SOURCE}/vite.config.ts ${DOVAR_FRONTEND_SOURCE}/tsconfig.json
  ${DOVAR_FRONTEND_SOURCE}/licences.ts ${PROJECT_SOURCE_DIR}/tools/licenses.py ${PROJECT_SOURCE_DIR}/tools/licenses.txt)

set(dovar_frontend_stamp ${CMAKE_BINARY_DIR}/frontend/dist.stamp)
add_custom_command(OUTPUT ${dovar_frontend_stamp}
  COMMAND sh -c "test -d node_modules || { echo 'frontend/node_modules is missing: run tools/bootstrap.sh' >&2; exit 1; }"
  # "npm run build" in two steps: the typecheck keeps its state in the build folder,
  # where the typecheck test picks it up and checks only what changed since.
  COMMAND node_modules/.bin/tsc --noEmit --incremental --tsBuildInfoFile ${DOVAR_FRONTEND_TSBUILDINFO}
  COMMAND ${CMAKE_COMMAND} -E env DOVAR_FRONTEND_DIST=${DOVAR_FRONTEND_DIST} node_modules/.bin/vite build
  COMMAND ${CMAKE_COMMAND} -E touch ${dovar_frontend_stamp}
  WORKING_DIRECTORY ${DOVAR_FRONTEND_SOURCE}
  DEPENDS ${dovar_frontend_inputs}
  COMMENT "Building the front-end into ${DOVAR_FRONTEND_DIST}"
  VERBATIM)
add_custom_command(OUTPUT ${DOVAR_FRONTEND_TABLE}
  COMMAND dovar-asset-pack ${DOVAR_FRONTEND_DIST} ${DOVAR_FRONTEND_TABLE}
  DEPENDS ${dovar_frontend_stamp} dovar-asset-pack
  COMMENT "Packing the front-end assets"
  VERBATIM)
add_custom_target(dovar_frontend_dist DEPENDS ${DOVAR_FRONTEND_TABLE})

add_library(dovar_frontend_table STATIC ${DOVAR_FRONTEND_TABLE})
target_link_libraries(dovar_frontend_table PUBLIC dovar_shell)

# The desktop icons rendered by tools/render-icons.sh from our own drawing.
foreach(size 32 128 256)
  install(FILES ${DOVAR_FRONTEND_SOURCE}/icon/hicolor/${size}x${size}/apps/org.kelpwerk.dovar-voice.png
    DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
