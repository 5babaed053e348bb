/* Reaching files by descriptor in a tree that others may change while it is read.
 * A path is looked up once; from then on a held folder and a name in it stand for
 * the entry, so that a folder swapped for a link between two steps cannot take the
 * next step somewhere else. A link met on the way is followed only under the rule
 * of zelmorLinkMayBeFollowed. */
#ifndef ZELMOR_PLATFORM_FILEAT_H
#define ZELMOR_PLATFORM_FILEAT_H

#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when a symbolic link described by `link` may be followed to what `target`
   describes: root owns the link, or the link's owner owns the target too. The
   link's owner could have reached that target itself; a link of anyone else
   would lend them root's reach. */
int zelmorLinkMayBeFollowed(const struct stat* link, const struct stat* target);

/* Opens the folder `path` (relative to the folder `at`, or to the current folder
   for AT_FDCWD) one name at a time without following links, except those that
   zelmorLinkMayBeFollowed allows, at most 40 of them. The descriptor is opened
   with O_DIRECTORY | O_CLOEXEC | `flags` (O_PATH, or O_RDONLY for a listing).
   -1 with errno set; ELOOP for a link that is refused. */
int zelmorOpenFolderAt(int at, const char* path, int flags);

/* The link `name` in the folder `dir`, its text read whole; a heap text the caller
   frees, or null with errno set. */
char* zelmorReadLinkAt(int dir, const char* name);

/* zelmorIsSpecial and zelmorIsRemote for a file already open. */
int zelmorIsSpecialFd(int fd);
int zelmorIsRemoteFd(int fd);

/* zelmorRstAccTime for a file already open: 1 ok, 0 failure. */
int zelmorRstAccTimeFd(int fd, const struct stat* info);

#ifdef __cplusplus
}
#endif

#endif
