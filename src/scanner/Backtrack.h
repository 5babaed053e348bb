// Sets of (device, inode) pairs: a most-recently-used list of devices, each with
// a balanced search tree (AVL) of inode numbers. Both numbers are kept at their
// full 64 bits, so that two files never collide on a cut-down number.
#pragma once

#include "platform/PlatTypes.h"

namespace scanner {

#define AVL_INSERTED 1
#define AVL_PRESENT 2
#define AVL_FAILED 3
#define AVL_FOUND 2
#define AVL_NOT_FOUND 4

struct AVLnode {
    U64 key;
    S32 balance;  // height(right) - height(left): -1, 0 or 1
    AVLnode* left;
    AVLnode* right;
};

// The header: its right link is the root; `height` is the tree's height.
struct AVLtree {
    AVLnode* right;
    U32 height;
};

AVLtree* AVLtreeInit();
int AVLtreeSearchAndInsert(AVLtree** set, U64 key);
int AVLtreeSearch(AVLtree** set, U64 key);
void AVLtreeDestroy(AVLtree** set);

struct prioNode {
    U64 device;
    AVLtree* set;
    prioNode* next;
};
using prioList = prioNode*;

prioList prioListInit();
// The set of `device` (moved to the front), or null.
AVLtree** prioListSearchForDevID(prioList* list, U64 device);
// A new node with an empty set at the front: 0 ok, 1 no memory.
int prioListInsertDevID(prioList* list, U64 device);
void prioListDestroy(prioList* list);

// Convenience over both: 1 inserted, 2 already present, 3 no memory.
int backtrackInsert(prioList* list, U64 device, U64 inode);
bool backtrackContains(prioList* list, U64 device, U64 inode);

// A backtrack list that frees its devices and sets with it.
class BacktrackSet {
  public:
    BacktrackSet() = default;
    BacktrackSet(const BacktrackSet&) = delete;
    BacktrackSet& operator=(const BacktrackSet&) = delete;
    ~BacktrackSet() { prioListDestroy(&list); }
    prioList list = prioListInit();
};

}  // namespace scanner
