# The QML module's files, relative to src/.
set(TOSSLY_QML_FILES
  page/Main.qml
  res/R.qml)
set(TOSSLY_QML_SINGLETONS
  res/R.qml)
set(TOSSLY_RESOURCES
  res/images/tray_logo.svg)
