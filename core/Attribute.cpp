/*
 * Holds the attributes of a document or page as an ordered list that is searched by name. A set
 * starts with what its declarations create and grows when a value is set under an unknown name.
 * Values move in and out as whole maps when the owner loads or stores.
 */
#include "Attribute.h"

#include "AttributeTemplate.h"

Attribute::Attribute(AttributeTemplate* declaration) : template_(declaration) {}

Attribute::Attribute(const Zeltrova::u8string& name) : name_(name) {}

const Zeltrova::u8string& Attribute::getName() const { return template_ ? template_->getName() : name_; }

std::unique_ptr<AttributeSet> AttributeSet::create(const AttributeSetTemplate* declarations) {
    std::unique_ptr<AttributeSet> set(new AttributeSet(declarations));
    if (!declarations) return set;
    for (int position = 0; position < declarations->getCount(); ++position) {
        AttributeTemplate* declaration = declarations->getAttributeTemplate(position);
        if (!declaration) return nullptr;
        // A declaration may create nothing and is then skipped, whereas a null declaration above
        // discards the whole set.
        if (std::unique_ptr<Attribute> attribute = declaration->createAttribute()) {
            set->attributes_.push_back(std::move(attribute));
        }
    }
    return set;
}

Attribute* AttributeSet::findAttribute(const Zeltrova::u8string& name) const {
    for (const auto& attribute : attributes_) {
        if (attribute->getName() == name) return attribute.get();
    }
    return nullptr;
}

bool AttributeSet::getValue(const Zeltrova::u8string& name, std::string& value) const {
    const Attribute* attribute = findAttribute(name);
    if (!attribute) return false;
    attribute->getValue(value);
    return true;
}

void AttributeSet::setValue(const Zeltrova::u8string& name, const std::string& value) {
    Attribute* attribute = findAttribute(name);
    // The pointer stays good when the vector grows, because the vector holds owners of separately
    // allocated attributes.
    if (!attribute) attribute = attributes_.emplace_back(std::make_unique<Attribute>(name)).get();
    attribute->setValue(value);
}

void AttributeSet::setValues(const AttributeMap& values) {
    for (const auto& [name, value] : values) setValue(name, value);
}

bool AttributeSet::getValues(AttributeMap& values) const {
    // With duplicate names the last one wins here, while findAttribute returns the first.
    for (const auto& attribute : attributes_) values[attribute->getName()] = attribute->value();
    return true;
}
