#pragma once

#include "model/send_items.h"

class ToastHost;

// The toasts about what a drop or a paste sends, shared by both.

// Tells about links and special files left out of folders, and refuses a
// collection of too many files. False when nothing is to be sent.
bool showCollectionNotices(const SendItems &found, ToastHost *toasts);
void showSkippedInFolders(int count, ToastHost *toasts);
void showTooManyFiles(ToastHost *toasts);
// The receiver takes no folders: its files went without them.
void showFoldersFlattened(ToastHost *toasts);
