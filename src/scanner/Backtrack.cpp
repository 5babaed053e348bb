/*
 * Remembers which files have been seen, keyed by device and inode. backtrackInsert and
 * backtrackContains first find the device's node in a linked list, then work on that node's AVL
 * tree of inodes. Finding a device moves its node to the front, so even a look-up changes the
 * list, and sharing one between threads needs a lock. Nodes and trees belong to the list and are
 * freed by prioListDestroy.
 */
#include "scanner/Backtrack.h"

#include <cstdlib>
#include <new>

namespace scanner {

namespace {

// Rotations move links only. The caller must store the returned node as the new subtree root and
// correct the balances itself.
AVLnode* rotateLeft(AVLnode* a) {
    AVLnode* b = a->right;
    a->right = b->left;
    b->left = a;
    return b;
}

AVLnode* rotateRight(AVLnode* a) {
    AVLnode* b = a->left;
    a->left = b->right;
    b->right = a;
    return b;
}

// Inserts `key` below `*at`; sets `grew` when the subtree became taller.
int insert(AVLnode** at, U64 key, bool& grew) {
    AVLnode* n = *at;
    if (!n) {
        n = new (std::nothrow) AVLnode{key, 0, nullptr, nullptr};
        if (!n) return AVL_FAILED;
        *at = n;
        grew = true;
        return AVL_INSERTED;
    }
    if (key == n->key) {
        grew = false;
        return AVL_PRESENT;
    }
    bool leftSide = key < n->key;
    int r = insert(leftSide ? &n->left : &n->right, key, grew);
    // An ancestor needs no change unless a node was added and the subtree below became taller.
    if (r != AVL_INSERTED || !grew) return r;
    n->balance += leftSide ? -1 : 1;
    // The new node filled the shorter side, so the height here is unchanged and the ancestors keep
    // their balance.
    if (n->balance == 0) {
        grew = false;
    } else if (n->balance == 2) {  // right heavy
        // The right child leans left, so one rotation would not level it. Inserting 1, 3, 2 gives
        // node 1 a balance of 2 and node 3 a balance of -1: turning 3 right, then 1 left, puts 2
        // on top.
        if (n->right->balance < 0) {
            AVLnode* c = n->right->left;
            n->right = rotateRight(n->right);
            *at = rotateLeft(n);
            // The rotations leave c's old balance intact, and it tells which side was short. If c
            // leaned right, its shorter left subtree went to n, which now leans left.
            n->balance = c->balance > 0 ? -1 : 0;
            (*at)->right->balance = c->balance < 0 ? 1 : 0;
        } else {
            *at = rotateLeft(n);
            n->balance = 0;
        }
        (*at)->balance = 0;
        // Rebalancing brings the subtree back to its height before the insertion, so at most one
        // level rebalances per insert.
        grew = false;
    } else if (n->balance == -2) {  // left heavy
        // Mirror image of the right-heavy case: inserting 3, 1, 2 also ends with 2 on top.
        if (n->left->balance > 0) {
            AVLnode* c = n->left->right;
            n->left = rotateLeft(n->left);
            *at = rotateRight(n);
            n->balance = c->balance < 0 ? 1 : 0;
            (*at)->left->balance = c->balance > 0 ? -1 : 0;
        } else {
            *at = rotateRight(n);
            n->balance = 0;
        }
        (*at)->balance = 0;
        grew = false;
    }
    return AVL_INSERTED;
}

// Recurses to the left and loops to the right; the right link is saved before its node is deleted.
void destroyNodes(AVLnode* n) {
    while (n) {
        destroyNodes(n->left);
        AVLnode* r = n->right;
        delete n;
        n = r;
    }
}

}  // namespace

AVLtree* AVLtreeInit() {
    return new (std::nothrow) AVLtree{nullptr, 0};
}

int AVLtreeSearchAndInsert(AVLtree** set, U64 key) {
    if (!set || !*set) return AVL_FAILED;
    bool grew = false;
    // The header's right link is passed as the root's slot, so a rotation at the top replaces the
    // root in place.
    int r = insert(&(*set)->right, key, grew);
    if (r == AVL_INSERTED && grew) ++(*set)->height;
    return r;
}

int AVLtreeSearch(AVLtree** set, U64 key) {
    if (!set || !*set) return AVL_FAILED;
    for (AVLnode* n = (*set)->right; n; n = key < n->key ? n->left : n->right)
        if (n->key == key) return AVL_FOUND;
    return AVL_NOT_FOUND;
}

void AVLtreeDestroy(AVLtree** set) {
    if (!set || !*set) return;
    destroyNodes((*set)->right);
    delete *set;
    *set = nullptr;
}

prioList prioListInit() {
    return nullptr;
}

AVLtree** prioListSearchForDevID(prioList* list, U64 device) {
    if (!list) return nullptr;
    // Walking by the address of the link lets the first node and later ones be unlinked the same
    // way.
    for (prioNode** at = list; *at; at = &(*at)->next) {
        prioNode* n = *at;
        if (n->device != device) continue;
        *at = n->next;  // to the front: the device just used is the next one asked for
        n->next = *list;
        *list = n;
        return &n->set;
    }
    return nullptr;
}

// Does not look for an existing node of the same device. A second one would hide the first from
// searches, so search before inserting, as backtrackInsert does.
int prioListInsertDevID(prioList* list, U64 device) {
    if (!list) return 1;
    AVLtree* set = AVLtreeInit();
    auto* n = set ? new (std::nothrow) prioNode{device, set, *list} : nullptr;
    if (!n) {
        // Covers both failures: set is null if the tree could not be made, which AVLtreeDestroy
        // accepts, and is freed if only the node failed.
        AVLtreeDestroy(&set);
        return 1;
    }
    *list = n;
    return 0;
}

void prioListDestroy(prioList* list) {
    if (!list) return;
    while (prioNode* n = *list) {
        *list = n->next;
        AVLtreeDestroy(&n->set);
        delete n;
    }
}

int backtrackInsert(prioList* list, U64 device, U64 inode) {
    AVLtree** set = prioListSearchForDevID(list, device);
    if (!set) {
        if (prioListInsertDevID(list, device) != 0) return AVL_FAILED;
        // The new node was put at the front, so the list head is the device's node.
        set = &(*list)->set;
    }
    return AVLtreeSearchAndInsert(set, inode);
}

bool backtrackContains(prioList* list, U64 device, U64 inode) {
    AVLtree** set = prioListSearchForDevID(list, device);
    return set && AVLtreeSearch(set, inode) == AVL_FOUND;
}

}  // namespace scanner
