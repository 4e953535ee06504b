# Install rules for the library: `cmake --install <build> [--prefix DIR]` (or `make install PREFIX=DIR`) puts
#   lib/libvoiceagent_{platform,audio,orchestrator,providers}.a
#   include/voiceagent/pkg/...                    the public headers, by the paths the tree uses
#   lib/cmake/VoiceAgent/                         find_package(VoiceAgent CONFIG): VoiceAgent::<layer>
#   lib/pkgconfig/voiceagent.pc
# Headers named *_internal.h are the layers' own and stay out, as does pkg/app (the programs' own layer);
# nothing of tests/, cmd/ or tools/ goes in.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VOICEAGENT_VERSION 0.1.0)
set(VOICEAGENT_LAYERS platform audio orchestrator providers)
set(VOICEAGENT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VoiceAgent)

foreach(layer ${VOICEAGENT_LAYERS})
  # libplatform.a would be too generic a name beside other libraries in a shared prefix.
  set_target_properties(${layer} PROPERTIES OUTPUT_NAME voiceagent_${layer} EXPORT_NAME ${layer})
endforeach()

install(TARGETS ${VOICEAGENT_LAYERS} EXPORT VoiceAgentTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/pkg/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/voiceagent/pkg
  FILES_MATCHING PATTERN "*.h" PATTERN "*_internal.h" EXCLUDE PATTERN "app" EXCLUDE)
install(EXPORT VoiceAgentTargets NAMESPACE VoiceAgent:: DESTINATION ${VOICEAGENT_CMAKE_DIR})

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/VoiceAgentConfig.cmake.in
  ${CMAKE_BINARY_DIR}/VoiceAgentConfig.cmake INSTALL_DESTINATION ${VOICEAGENT_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VoiceAgentConfigVersion.cmake
  VERSION ${VOICEAGENT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VoiceAgentConfig.cmake ${CMAKE_BINARY_DIR}/VoiceAgentConfigVersion.cmake
  DESTINATION ${VOICEAGENT_CMAKE_DIR})

# pkg-config: the prefix is the one given at install time (cmake --install --prefix), not the configured one.
set(PC_PREFIX "%VOICEAGENT_PREFIX%")  # replaced when installing
configure_file(${CMAKE_SOURCE_DIR}/cmake/voiceagent.pc.in ${CMAKE_BINARY_DIR}/voiceagent.pc.in @ONLY)
install(CODE "
  set(pc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  file(READ \"${CMAKE_BINARY_DIR}/voiceagent.pc.in\" pc)
  string(REPLACE \"%VOICEAGENT_PREFIX%\" \"\${pc_prefix}\" pc \"\${pc}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/voiceagent.pc\" \"\${pc}\")
")
install(FILES ${CMAKE_BINARY_DIR}/voiceagent.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
