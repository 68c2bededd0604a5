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

# Signs the service and then the bundle once `targets` (everything that writes into the bundle)
# are built. Runs on every build, so the seal always matches what is in the bundle.
function(brx_sign_bundle_after)
  add_custom_target(brx_sign_bundle ALL
    COMMAND brx-codesign sign --executable --identifier "${BRX_DAEMON_IDENTIFIER}"
      --key "${BRX_SIGNING_KEY}" --cert "${BRX_SIGNING_CERT}" "$<TARGET_FILE:BrenmoralixDaemon>"
    COMMAND brx-codesign sign --identifier "${BRX_APP_IDENTIFIER}"
      --key "${BRX_SIGNING_KEY}" --cert "${BRX_SIGNING_CERT}" "${BRX_BUNDLE_DIR}"
    COMMENT "Signing ${BRX_BUNDLE_DIR}"
    VERBATIM)
  add_dependencies(brx_sign_bundle brx-codesign ${ARGN})
endfunction()
