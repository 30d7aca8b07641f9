# SPDX-License-Identifier: MIT
# The image format plugin for Qt <version>, from the one source in plugins/qt:
# libqcut.so in LIBDIR/qt<version>/plugins/imageformats (Debian's Qt plugin
# directory, qtpaths --plugin-dir), component qt<version>-image-formats-plugin-cut.
# Its test program, cut_qt<version>_test, drives it through QImageReader and
# QImageWriter.
set(CUT_QT_PLUGIN_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
function(cut_qt_plugin version)
  set(dir ${CUT_QT_PLUGIN_SOURCE_DIR})
  set(target qcut_qt${version})
  add_library(${target} MODULE ${dir}/cut_image_plugin.cpp ${dir}/cut_image_plugin.h)
  target_link_libraries(${target} PRIVATE Qt${version}::Gui cutdesktop)
  set_target_properties(${target} PROPERTIES AUTOMOC ON OUTPUT_NAME qcut PREFIX lib
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/plugins/imageformats
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  install(TARGETS ${target} LIBRARY
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/qt${version}/plugins/imageformats
    COMPONENT qt${version}-image-formats-plugin-cut)
  # KDE's Gwenview (Qt 5 in Debian 12) for a double-click in Dolphin; its
  # own entry lists a fixed set of types.
  if(version EQUAL 5)
    install(FILES ${PROJECT_SOURCE_DIR}/data/cutflt-gwenview.desktop
      DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT qt5-image-formats-plugin-cut)
  endif()
  if(BUILD_TESTING)
    add_executable(cut_qt${version}_test ${dir}/qt_host_test.cpp)
    target_link_libraries(cut_qt${version}_test PRIVATE Qt${version}::Gui)
    add_test(NAME plugins.qt${version}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/plugins/tests/plugin_test.py qt
        $<TARGET_FILE:cut_qt${version}_test> ${CMAKE_CURRENT_BINARY_DIR}/plugins $<TARGET_FILE:cutconv>)
    set_tests_properties(plugins.qt${version} PROPERTIES TIMEOUT 120
      ENVIRONMENT "LC_ALL=C.UTF-8;QT_QPA_PLATFORM=offscreen")
  endif()
endfunction()
