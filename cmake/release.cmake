# The release zip, morvane-VERSION-win32.zip, in the build tree: target morvane_release_zip
# (scripts/release.sh builds it from a clean tree and writes SHA256SUMS beside it).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  set(MORVANE_RELEASE_ZIP ${PROJECT_BINARY_DIR}/morvane-${PROJECT_VERSION}-win32.zip)
  add_custom_command(OUTPUT ${MORVANE_RELEASE_ZIP}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/release_zip.py
            --version ${PROJECT_VERSION} --exe $<TARGET_FILE:morvane>
            --source ${PROJECT_SOURCE_DIR} --output ${MORVANE_RELEASE_ZIP}
    DEPENDS morvane $<TARGET_FILE:morvane> ${PROJECT_SOURCE_DIR}/README.md
            ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/scripts/release_zip.py
            ${PROJECT_SOURCE_DIR}/scripts/readme_txt.py
    COMMENT "Packing morvane-${PROJECT_VERSION}-win32.zip"
    VERBATIM)
  add_custom_target(morvane_release_zip DEPENDS ${MORVANE_RELEASE_ZIP})
endif()
