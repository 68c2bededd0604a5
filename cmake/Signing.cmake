# Code signing of the bundle. A private trust anchor and a signing certificate for the team
# BRX_TEAM_ID are made once per build folder, at configure time, under <build>/signing (the keys
# readable by their owner only; nothing of it is ever in the source tree). The anchor is installed
# into the bundle beside the programs; after the programs are linked the service is signed under
# its own identifier (a detached signature beside it) and then the whole bundle under the
# application's identifier.

find_program(BRX_OPENSSL openssl REQUIRED)
set(BRX_SIGNING_DIR "${CMAKE_BINARY_DIR}/signing")
set(BRX_SIGNING_ANCHOR "${BRX_SIGNING_DIR}/anchor.pem")
set(BRX_SIGNING_ANCHOR_KEY "${BRX_SIGNING_DIR}/anchor.key")
set(BRX_SIGNING_CERT "${BRX_SIGNING_DIR}/signing.pem")
set(BRX_SIGNING_KEY "${BRX_SIGNING_DIR}/signing.key")
set(BRX_APP_IDENTIFIER "app.brenmoralix.ostrelle")
set(BRX_DAEMON_IDENTIFIER "app.brenmoralix.daemon")

function(brx_make_signing_identity)
  file(MAKE_DIRECTORY "${BRX_SIGNING_DIR}")
  file(CHMOD "${BRX_SIGNING_DIR}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  if(NOT EXISTS "${BRX_SIGNING_ANCHOR}" OR NOT EXISTS "${BRX_SIGNING_ANCHOR_KEY}")
    execute_process(
      COMMAND /bin/sh -c "umask 077 && \"$0\" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
-keyout \"$1\" -out \"$2\" -days 3650 -subj '/O=Brenmoralix Build/CN=Brenmoralix Build Anchor' \
-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        "${BRX_OPENSSL}" "${BRX_SIGNING_ANCHOR_KEY}" "${BRX_SIGNING_ANCHOR}"
      RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "Cannot make the signing anchor: ${error}")
    endif()
    file(REMOVE "${BRX_SIGNING_CERT}")
  endif()
  # The signing certificate follows the team setting.
  set(team_stamp "${BRX_SIGNING_DIR}/team")
  if(EXISTS "${team_stamp}")
    file(READ "${team_stamp}" signed_team)
  else()
    set(signed_team "")
  endif()
  if(NOT EXISTS "${BRX_SIGNING_CERT}" OR NOT EXISTS "${BRX_SIGNING_KEY}" OR NOT signed_team STREQUAL BRX_TEAM_ID)
    file(WRITE "${BRX_SIGNING_DIR}/signing.ext"
      "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,codeSigning\n")
    execute_process(
      COMMAND /bin/sh -c "umask 077 && \"$0\" req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
-keyout \"$1\" -out \"$1.csr\" -subj \"/O=Brenmoralix/OU=$5/CN=Brenmoralix Code Signing\" && \
\"$0\" x509 -req -in \"$1.csr\" -CA \"$3\" -CAkey \"$4\" -set_serial \"0x$(\"$0\" rand -hex 8)\" -days 3650 \
-extfile \"$6\" -out \"$2\" && rm -f \"$1.csr\""
        "${BRX_OPENSSL}" "${BRX_SIGNING_KEY}" "${BRX_SIGNING_CERT}" "${BRX_SIGNING_ANCHOR}"
        "${BRX_SIGNING_ANCHOR_KEY}" "${BRX_TEAM_ID}" "${BRX_SIGNING_DIR}/signing.ext"
      RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "Cannot make the signing certificate: ${error}")
    endif()
    file(WRITE "${team_stamp}" "${BRX_TEAM_ID}")
  endif()
  configure_file("${BRX_SIGNING_ANCHOR}" "${BRX_BUNDLE_DIR}/Contents/Resources/trust-anchor.pem" COPYONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

brx_make_signing_identity()

# Makes signing part of linking each program of the bundle: a link of the service signs the service
# (a detached signature beside it) and then seals the bundle; a link of the application seals the
# bundle. So any build of a program, even of that one target alone, leaves the bundle signed, and a
# rebuild of one program re-signs. The programs link in a pool of one job, so that one never seals the
# bundle while the other is still being written into it. The files configured into the bundle at
# configure time are link inputs of the application, so a change of one of them re-seals as well.
set_property(GLOBAL APPEND PROPERTY JOB_POOLS brx_bundle=1)

# Called where the program is declared (a build event must be added in its own folder).
function(brx_sign_on_link target)
  cmake_parse_arguments(ARG "SERVICE" "" "" ${ARGN})
  set(commands)
  if(ARG_SERVICE)
    list(APPEND commands COMMAND brx-codesign sign --executable --identifier "${BRX_DAEMON_IDENTIFIER}"
      --key "${BRX_SIGNING_KEY}" --cert "${BRX_SIGNING_CERT}" "$<TARGET_FILE:${target}>")
  else()
    file(GLOB_RECURSE configured LIST_DIRECTORIES false "${BRX_BUNDLE_DIR}/Contents/*")
    list(FILTER configured EXCLUDE REGEX "/Contents/(MacOS|_CodeSignature)/")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${configured})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD ${commands}
    COMMAND brx-codesign sign --identifier "${BRX_APP_IDENTIFIER}"
      --key "${BRX_SIGNING_KEY}" --cert "${BRX_SIGNING_CERT}" "${BRX_BUNDLE_DIR}"
    COMMENT "Signing ${BRX_BUNDLE_DIR}"
    VERBATIM)
  set_property(TARGET ${target} PROPERTY JOB_POOL_LINK brx_bundle)
  add_dependencies(${target} brx-codesign)
endfunction()
